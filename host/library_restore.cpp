/*
 * Brings a library's lost or damaged files back from its second copy: rclone fetches them into a
 * staging folder, each is compared with the MD5 in the catalogue, and a match is renamed into
 * place. restore_library first settles which library is meant, then obtains a catalogue (this
 * computer's, else the one at DEST), and runs a FolderRestore for the current data folder and then
 * for the other folders that have rows and are there. A FolderRestore works on one vector of items
 * in a fixed order: look_at fills it, fetch has the VerifyPool threads set each item's state, and
 * place reads the states once those threads are joined. The library marker is written last.
 * LibraryRestore runs all this on a worker thread and hands progress and result back to its own
 * thread through queued calls.
 */
#include "host/library_restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QProcess>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/owners.h"
#include "host/app_paths.h"
#include "host/catalogue_service.h"
#include "host/library_identity.h"
#include "host/second_copy.h"
#include "host/session.h"
#include "host/thumbnail_worker.h"
#include "media/media_tools.h"
#include "store/album_index.h"
#include "store/album_layout.h"
#include "store/catalogue.h"
#include "store/digest_jobs.h"
#include "store/library_marker.h"
#include "store/playing_time.h"

namespace tavri::host {

// These paths are relative to DEST. Files of the current data folder lie at DEST's top, those of
// another folder under kept/<folder id>/, both as USER/ACCESS/ALBUM/raw/NAME.
const char kCopyMarkerRel[] = ".tavri-copy/library.json";
const char kCopyCatalogueRel[] = ".tavri-copy/catalogue.sqlite";
const char kCopyKeptRel[] = ".tavri-copy/kept";

namespace {

// remove_stale_staging recognises abandoned folders by this prefix, so after a change of it the
// folders left under the former name would stay.
constexpr char kStagingPrefix[] = ".tavri-restore-";

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Decimal units, with kB as the smallest: 500 bytes give "0.5 kB", 1500000 give "1.5 MB".
QString size_text(int64_t bytes) {
  if (bytes < 1000000) return QStringLiteral("%1 kB").arg(bytes / 1000.0, 0, 'f', 1);
  if (bytes < 1000000000) return QStringLiteral("%1 MB").arg(bytes / 1e6, 0, 'f', 1);
  return QStringLiteral("%1 GB").arg(bytes / 1e9, 0, 'f', 2);
}

// One run of rclone: its exit, its error lines, and (when asked) its output.
struct RcloneRun {
  // False when rclone could not be run at all; failure_text then reports it as not installed.
  bool started = false;
  bool stopped = false;
  // Stays -1 when rclone did not start, was stopped or crashed, so that such a run is neither ok()
  // nor not_found().
  int exit_code = -1;
  // One message per line, filled when rclone ended by itself; a stopped run has none.
  QString errors;
  QByteArray out;
  bool ok() const { return started && !stopped && exit_code == 0; }
};

// Runs rclone with `args`, handing each line of its standard error to
// `on_line` (may be null) as it comes; ends it when `stop` is set.
RcloneRun run_rclone(const QStringList& args, const std::atomic<bool>* stop,
                     const std::function<void(const QByteArray&)>& on_line, bool keep_output) {
  RcloneRun run;
  QProcess rclone;
  rclone.setProgram(QStringLiteral("rclone"));
  rclone.setArguments(args);
  // With no input to read, rclone meets end of file instead of waiting for an answer nobody can
  // give.
  rclone.setStandardInputFile(QProcess::nullDevice());
  // Output nobody asked for is discarded at once; otherwise it would pile up in QProcess's buffer
  // during a long copy.
  if (!keep_output) rclone.setStandardOutputFile(QProcess::nullDevice());
  rclone.start();
  if (!rclone.waitForStarted(30000)) return run;
  run.started = true;
  // Holds the start of a line whose end has not arrived yet.
  QByteArray pending;
  QStringList errors;
  // Hands on the complete lines read so far. After "a\nb" the line "a" is handled and "b" waits in
  // `pending` for its newline; with `all` set, at the end, "b" counts as a line as it is.
  auto take = [&](bool all) {
    pending += rclone.readAllStandardError();
    for (int nl = pending.indexOf('\n'); nl >= 0 || (all && !pending.isEmpty()); nl = pending.indexOf('\n')) {
      const QByteArray line = nl >= 0 ? pending.left(nl) : pending;
      pending = nl >= 0 ? pending.mid(nl + 1) : QByteArray();
      if (line.trimmed().isEmpty()) continue;
      const RcloneLine parsed = parse_rclone_line(line);
      if (parsed.level == QLatin1String("error") && !parsed.msg.isEmpty()) errors << parsed.msg;
      if (on_line) on_line(line);
    }
    if (keep_output) run.out += rclone.readAllStandardOutput();
  };
  // Waiting in steps of 100 ms keeps the pipes drained and `stop` noticed soon, without an event
  // loop on this thread.
  while (!rclone.waitForFinished(100)) {
    take(false);
    if (stop != nullptr && *stop) {
      // rclone gets five seconds to end by itself before it is killed. The exit code and the error
      // lines are left unset, since `stopped` alone tells the callers what happened.
      rclone.terminate();
      if (!rclone.waitForFinished(5000)) {
        rclone.kill();
        rclone.waitForFinished(2000);
      }
      run.stopped = true;
      return run;
    }
  }
  // The last output can arrive between the final wait and the exit, and its last line may lack a
  // newline.
  take(true);
  run.exit_code = rclone.exitStatus() == QProcess::NormalExit ? rclone.exitCode() : -1;
  // These lines end up in messages shown to the person, hence the pass through without_credentials
  // first.
  run.errors = without_credentials(errors.join('\n'));
  return run;
}

// rclone's exit codes for a source that is not there: 3 no such directory,
// 4 no such file.
bool not_found(const RcloneRun& run) { return run.started && (run.exit_code == 3 || run.exit_code == 4); }

QString failure_text(const RcloneRun& run) {
  if (!run.started) return copy_failure_text(CopyFailure::kNotInstalled);
  CopyFailure failure = classify_rclone_error(run.errors);
  // The run did fail, so errors that fit no known kind must not come out as "no failure".
  if (failure == CopyFailure::kNone) failure = CopyFailure::kOther;
  QString text = copy_failure_text(failure);
  // The last error line alone is added as the detail; rclone may have logged many before it.
  const QString detail = run.errors.trimmed().section('\n', -1);
  if (!detail.isEmpty()) text += QStringLiteral(" (%1)").arg(detail);
  return text;
}

// The library id in DEST's marker: 0 found, 1 no marker, -1 DEST cannot be read (*why).
int read_dest_marker(const QString& dest, std::string* id, QString* why) {
  RcloneRun run;
  if (!dest_is_remote(dest)) {
    // A local folder is read as rclone would, without starting it.
    QFile marker(dest_join(dest, QLatin1String(kCopyMarkerRel)));
    // A missing file is answered here with 1, the same answer not_found() gives for a remote DEST.
    if (!marker.exists()) return 1;
    if (!marker.open(QIODevice::ReadOnly)) {
      *why = marker.errorString();
      return -1;
    }
    // Filled in as if rclone had run, so that both ways share the checks and the parsing below.
    run.started = true;
    run.exit_code = 0;
    run.out = marker.readAll();
  } else {
    run = run_rclone({QStringLiteral("cat"), dest_join(dest, QLatin1String(kCopyMarkerRel))}, nullptr, nullptr, true);
  }
  if (not_found(run)) return 1;
  if (!run.ok()) {
    *why = failure_text(run);
    return -1;
  }
  const QJsonObject o = QJsonDocument::fromJson(run.out).object();
  const std::string value = o.value(QStringLiteral("library")).toString().toStdString();
  // Content that is no JSON object yields an empty value here. An id that valid_library_id refuses
  // counts as no marker rather than as a failed read, so the restore can still go by an id this
  // computer knows.
  if (!store::valid_library_id(value)) return 1;
  *id = value;
  return 0;
}

// Renames `path` and its -wal and -shm companions to `aside` (+ companion).
void move_catalogue_aside(const std::string& path, const std::string& aside) {
  // SQLite ties the -wal and -shm files to the database by name. Left behind, they would be taken
  // for those of the next catalogue put at `path`, so they move along with their own.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0) ::rename(from.c_str(), (aside + suffix).c_str());
  }
}

// Fetches DEST's copy of the catalogue so that Catalogue::open(path) puts it
// in place: it becomes store::catalogue_copy_path(path), and a catalogue at `path`
// that knows no file moves aside. 0 fetched, 1 DEST has none, -1 (*why).
int fetch_dest_catalogue(const QString& dest, const std::string& path, QString* why) {
  const std::string copy = store::catalogue_copy_path(path);
  // The download goes to a name of its own, so that one cut short is not mistaken for a finished
  // copy.
  const std::string part = copy + ".part";
  ::unlink(part.c_str());
  RcloneRun run = run_rclone({QStringLiteral("copyto"), dest_join(dest, QLatin1String(kCopyCatalogueRel)), q(part),
                              QStringLiteral("--ignore-times"), QStringLiteral("--use-json-log")},
                             nullptr, nullptr, false);
  if (not_found(run)) return 1;
  struct stat st {};
  // Success also requires the file to be there: an exit code of 0 without it is treated as a
  // failure.
  if (!run.ok() || ::stat(part.c_str(), &st) != 0) {
    *why = failure_text(run);
    ::unlink(part.c_str());
    return -1;
  }
  // A catalogue without files has no digest to restore by, which for the caller is the same as
  // none at all.
  if (!store::catalogue_knows_files(part)) {
    ::unlink(part.c_str());
    return 1;
  }
  const std::string stamp = std::to_string(base::clock::wall_ms());
  // Whatever stands at `path` must make way, or Catalogue::open would not turn to the copy.
  // restore_library comes here only when neither this catalogue nor the local copy knows a file,
  // so nothing needed for the restore is set aside.
  if (::lstat(path.c_str(), &st) == 0) move_catalogue_aside(path, path + ".stale-" + stamp);
  if (::lstat(copy.c_str(), &st) == 0) ::rename(copy.c_str(), (copy + ".stale-" + stamp).c_str());
  // The rename within one folder makes the copy appear whole under its final name in a single
  // step; the fsync of the folder after it makes the new name last.
  if (::rename(part.c_str(), copy.c_str()) != 0) {
    *why = QStringLiteral("cannot write %1: %2").arg(q(copy), q(std::strerror(errno)));
    ::unlink(part.c_str());
    return -1;
  }
  base::fs::fsync_folder(base::fs::parent_of(copy));
  return 0;
}

// The ids of DEST/.tavri-copy/kept/<id>/.
std::set<int64_t> kept_ids_at_dest(const QString& dest) {
  std::set<int64_t> ids;
  if (!dest_is_remote(dest)) {
    std::vector<std::string> names;
    base::fs::list_subfolders(dest_join(dest, QLatin1String(kCopyKeptRel)).toStdString().c_str(), names, true);
    for (const std::string& n : names) {
      bool ok = false;
      // A folder whose name is not a whole number is no folder id and is passed over.
      const int64_t id = q(n).toLongLong(&ok);
      if (ok) ids.insert(id);
    }
    return ids;
  }
  RcloneRun run =
      run_rclone({QStringLiteral("lsf"), QStringLiteral("--dirs-only"), dest_join(dest, QLatin1String(kCopyKeptRel))},
                 nullptr, nullptr, true);
  // When nothing can be listed (DEST may have no kept folder at all) the set is empty, and
  // take_over_album_root then rules out no folder on its account.
  if (!run.ok()) return ids;
  for (const QByteArray& line : run.out.split('\n')) {
    bool ok = false;
    // lsf writes folders with a trailing slash, so "12/" becomes 12; the empty piece after the
    // last newline fails the conversion and is skipped.
    const int64_t id = QString::fromUtf8(line).trimmed().remove('/').toLongLong(&ok);
    if (ok) ids.insert(id);
  }
  return ids;
}

// A catalogue from another place (DEST's copy, or this computer's after the
// root moved) knows the album root's rows under the data folder it was
// served from: that folder becomes `data` — the one with rows whose files
// DEST keeps at its top (not under kept/), the newest of them.
void take_over_album_root(store::Catalogue& cat, const QString& dest, const std::string& data) {
  std::vector<store::CatalogueRow> rows;
  if (cat.all_rows(&rows, store::kEveryFolder) < 0) return;
  std::map<int64_t, int> per_folder;
  for (const store::CatalogueRow& r : rows) per_folder[r.key.folder]++;
  const int64_t current = cat.current_folder();
  // If the current folder has rows of its own the catalogue already belongs here, and with no rows
  // at all there is nothing to take over.
  if (per_folder.count(current) != 0 || per_folder.empty()) return;
  const std::set<int64_t> kept = kept_ids_at_dest(dest);
  const store::LibraryFolder* best = nullptr;
  // Kept in a local vector because `best` points into it until the end of the method.
  const std::vector<store::LibraryFolder> folders = cat.folders();
  for (const store::LibraryFolder& f : folders) {
    if (per_folder.count(f.id) == 0 || kept.count(f.id) != 0) continue;
    // Of two folders added at the same moment the higher id wins: ids 3 and 5, both added at 1000,
    // give 5.
    if (best == nullptr || f.added_ms > best->added_ms || (f.added_ms == best->added_ms && f.id > best->id)) best = &f;
  }
  if (best == nullptr) return;
  base::log::info("restore: the catalogue's album root %s is now %s", best->data_dir.c_str(), data.c_str());
  // The row's folder id stays and its path changes, so the catalogue rows need no rewriting.
  cat.set_folder_path(best->id, data);
  cat.flush();
}

// Files can be renamed only within one file system. False also when either path cannot be
// examined, which makes Staging::make stage inside the data folder itself.
bool same_device(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Staging folders of restores that ended without removing theirs (a crash):
// those whose lock nobody holds go.
void remove_stale_staging(const std::string& where) {
  std::vector<std::string> names;
  base::fs::list_subfolders(where.c_str(), names, true);
  for (const std::string& n : names) {
    if (n.rfind(kStagingPrefix, 0) != 0) continue;
    const std::string path = where + "/" + n;
    // The folder is opened without following a link, so a link that merely bears such a name is
    // left alone.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The kernel drops a flock when its process ends, so getting the lock at once means that no
    // running restore uses the folder. `fd` holds the lock until the removal is over.
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

// The folder a fetch stages its files in, locked while it lives, removed
// with what is left in it.
struct Staging {
  // Empty until mkdtemp has succeeded, so the destructor removes nothing but a folder made here.
  std::string path;
  base::UniqueFd fd;
  // The body runs before `fd` is destroyed, so the lock is still held while the files go and
  // another restore does not take the folder for a stale one.
  ~Staging() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Beside `data` when that is on the same file system, else within it
  // (hidden: no listing shows it). 0 or -1 with errno.
  int make(const std::string& data) {
    std::string where = base::fs::parent_of(data);
    // The parent lies on another file system when the data folder is itself a mount point; a
    // rename from there would fail with EXDEV.
    if (!same_device(where, data)) where = data;
    remove_stale_staging(where);
    std::string templ = where + "/" + kStagingPrefix + "XXXXXX";
    if (::mkdtemp(&templ[0]) == nullptr) return -1;
    // Set before the folder is opened, so that it is removed again even when the open or a later
    // step fails.
    path = templ;
    fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return -1;
    ::flock(fd.get(), LOCK_EX);
    return 0;
  }
};

// A file of the catalogue on its way back.
struct Item {
  store::CatalogueRow row;
  // Serves as the path below the source at DEST, below the staging folder, and as the name by
  // which rclone reports the file.
  std::string rel;    // USER/ACCESS/ALBUM/raw/NAME
  std::string final;  // its path in the data folder
  // Whether something was at `final` when look_at examined it; `before` means something only then.
  // place() compares both with what it finds later.
  bool present = false;
  struct stat before {};
  // An item still kWaiting once the pool has finished never turned up in the staging folder. The
  // other states are set by verify_staged.
  enum class State { kWaiting, kVerified, kDiffers, kUnreadable } state = State::kWaiting;
  std::string md5;  // of the fetched bytes
  std::string why;  // of kUnreadable
};

// "USER/ACCESS/ALBUM/NAME", and the data folder's path for a kept folder's file.
QString what_of(const store::CatalogueRow& row, bool kept_folder, const std::string& data) {
  const QString what = restore_target_text(row.key);
  return kept_folder ? QStringLiteral("%1 (in %2)").arg(what, q(data)) : what;
}

int set_stored_time(int fd, int64_t mtime_ns) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // With UTIME_NOW the seconds beside it are ignored: the access time becomes the present, and
  // only the modification time is the stored one.
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(mtime_ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(mtime_ns % 1000000000);
  // Division rounds towards zero, so a time before 1970 can leave negative nanoseconds, which
  // futimens refuses. For -1500000000 the parts are -1 s and -500000000 ns, which become -2 s and
  // 500000000 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  return ::futimens(fd, times);
}

// Compares a staged file with its digest and gives it the stored time.
void verify_staged(const Staging& staging, Item& item) {
  const std::string path = staging.path + "/" + item.rel;
  base::UniqueFd fd(base::fs::open_under(staging.path.c_str(), path.c_str(), O_RDONLY | O_NOFOLLOW));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    item.state = Item::State::kUnreadable;
    item.why = std::strerror(errno != 0 ? errno : EINVAL);
    return;
  }
  // 32 hexadecimal digits and the terminating zero.
  char md5[33] = {};
  if (base::fs::fd_md5(fd.get(), md5) != 0) {
    item.state = Item::State::kUnreadable;
    item.why = std::strerror(errno);
    return;
  }
  item.md5 = md5;
  if (item.md5 != item.row.md5) {
    item.state = Item::State::kDiffers;
    return;
  }
  // Whatever time the fetch left on the file, the one in the catalogue row is set. A rename keeps
  // it, so the file in place again has the time its row expects.
  if (set_stored_time(fd.get(), item.row.facts.mtime_ns) != 0) {
    item.state = Item::State::kUnreadable;
    item.why = std::strerror(errno);
    return;
  }
  // Its write-back begins now, while others are fetched: the syncfs before
  // the renames then waits for less.
  ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  item.state = Item::State::kVerified;
}

// Verifies staged files on a few threads while rclone still fetches others.
class VerifyPool {
 public:
  // The threads start in the constructor's body, when every member they use has been constructed.
  // `items` must not grow or shrink until finish() returns, since they work on its elements
  // directly.
  VerifyPool(const Staging& staging, std::vector<Item>& items) : staging_(staging), items_(items) {
    // hardware_concurrency() may return 0 for unknown: 0 gives 1 thread, 2 give 2, and 16 give 4.
    const unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  // Joins the threads on any way out of fetch(). After an explicit finish() the list of threads is
  // empty and the second call does nothing.
  ~VerifyPool() { finish(); }
  void add(size_t index) {
    {
      std::lock_guard<std::mutex> g(lock_);
      // An index is queued once in the pool's life. That gives each Item to a single thread, and
      // is why verify_staged can write to it without the lock.
      if (queued_.count(index) != 0) return;
      queued_.insert(index);
      queue_.push_back(index);
    }
    wake_.notify_one();
  }
  bool queued(size_t index) {
    std::lock_guard<std::mutex> g(lock_);
    return queued_.count(index) != 0;
  }
  int64_t verified() const { return verified_.load(); }
  void finish() {
    {
      std::lock_guard<std::mutex> g(lock_);
      // This ends the waiting, not the work: loop() returns only when the queue is empty, so files
      // added earlier are still verified.
      done_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void loop() {
    for (;;) {
      size_t index = 0;
      {
        std::unique_lock<std::mutex> g(lock_);
        wake_.wait(g, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        index = queue_.front();
        queue_.pop_front();
      }
      // Runs without the lock, so that reading a large video holds up neither add() nor the other
      // threads.
      verify_staged(staging_, items_[index]);
      // Counts files examined, those that differ or cannot be read included.
      verified_++;
    }
  }

  const Staging& staging_;
  std::vector<Item>& items_;
  std::mutex lock_;  // guards queue_, queued_ and done_
  std::condition_variable wake_;
  std::deque<size_t> queue_;
  // Keeps an index after a thread has taken it, so that queued() means "was ever added".
  std::set<size_t> queued_;
  bool done_ = false;
  std::atomic<int64_t> verified_{0};
  std::vector<std::thread> threads_;
};

// The restore of one data folder of the library.
class FolderRestore {
 public:
  FolderRestore(const LibraryRestoreRequest& request, store::Catalogue& cat, LibraryRestoreResult& result,
                int64_t folder, const std::string& data, bool kept_folder)
      : request_(request), cat_(cat), result_(result), folder_(folder), data_(data), kept_folder_(kept_folder) {}

  void run(const std::vector<store::CatalogueRow>& rows) {
    for (const store::CatalogueRow& row : rows) look_at(row);
    // With nothing to fetch, neither the data folder nor a staging folder is made and rclone is
    // not started.
    if (items_.empty()) return;
    if (stopped()) return leave_all(QStringLiteral("stopped"));
    // The data folder has to exist before the staging folder is made, because Staging::make
    // compares its file system with that of its parent.
    if (base::fs::make_folders(data_.c_str()) != 0) {
      return leave_all(QStringLiteral("cannot make the folder %1: %2").arg(q(data_), q(std::strerror(errno))));
    }
    // Lives until run() returns, past place(); files that were not put in place are removed with
    // it.
    Staging staging;
    if (staging.make(data_) != 0) {
      return leave_all(
          QStringLiteral("cannot make a staging folder beside %1: %2").arg(q(data_), q(std::strerror(errno))));
    }
    fetch(staging);
    place(staging);
  }

 private:
  bool stopped() const { return request_.stop != nullptr && *request_.stop; }

  // What is there now: whole already (counted), an edit of the person's
  // (kept), or to fetch.
  void look_at(const store::CatalogueRow& row) {
    Item item;
    item.row = row;
    // The key is given the folder this run restores, so that the catalogue updates below fall on
    // that folder's rows.
    item.row.key.folder = folder_;
    item.rel = row.key.owner + "/" + row.key.access + "/" + row.key.album + "/raw/" + row.key.name;
    item.final = store::path_of_key(data_, row.key);
    const QString what = what_of(row, kept_folder_, data_);
    // Without a full MD5 a fetched file could not be verified, so it is not fetched at all.
    if (row.md5.size() != 32) {
      result_.failed << QStringLiteral("%1: the catalogue has no digest of it").arg(what);
      return;
    }
    item.present = base::fs::stat_under(data_.c_str(), item.final.c_str(), &item.before) == 0;
    // Only ENOENT means that the file is missing. After any other error it is unknown what is
    // there, and nothing unknown is replaced.
    if (!item.present && errno != ENOENT) {
      result_.failed << QStringLiteral("%1: raw/%2 cannot be reached (%3); not replaced")
                            .arg(what, q(row.key.name), q(std::strerror(errno)));
      return;
    }
    if (item.present) {
      if (!S_ISREG(item.before.st_mode)) {
        result_.failed << QStringLiteral("%1: raw/%2 is not a regular file; not replaced").arg(what, q(row.key.name));
        return;
      }
      const store::FactsChange change = store::facts_change(row.facts, store::facts_of(item.before));
      // The person's own newer version wins over the copy. It goes into `kept`, which does not
      // count against a full restore.
      if (change == store::FactsChange::kEdited) {
        result_.kept
            << QStringLiteral("%1 was changed on this computer since its digest was taken; not replaced").arg(what);
        return;
      }
      store::FileFacts facts;
      std::string md5;
      // Unchanged facts do not prove unchanged bytes, so the file is digested before it counts as
      // whole. A mismatch here is damage, and the file falls through to be fetched.
      if (change == store::FactsChange::kSame &&
          store::digest_stored_file(item.final.c_str(), &facts, &md5, nullptr, request_.stop) == 0 && md5 == row.md5) {
        // A row without marks only needs the time of the check. One marked damaged or removed is
        // recorded anew, now that its file has proved to be there with the right bytes.
        if (row.damaged_ms == 0 && row.removed_ms == 0) {
          cat_.mark_checked(item.row.key, base::clock::wall_ms());
        } else {
          cat_.record_digest(item.row.key, facts, md5, row.duration, base::clock::wall_ms());
        }
        result_.whole++;
        return;
      }
    }
    // Reached by files that are missing, damaged, or could not be digested. When `stop` cut the
    // digest short the file lands here too, and run() then reports it as stopped.
    items_.push_back(item);
  }

  void leave_all(const QString& why) {
    for (const Item& item : items_)
      result_.failed << QStringLiteral("%1: %2").arg(what_of(item.row, kept_folder_, data_), why);
    // run() calls place() even after fetch() has given up through this method; with no items left,
    // place() reports nothing a second time.
    items_.clear();
  }

  // One rclone for every file to fetch; each file verified once rclone has
  // copied it.
  void fetch(const Staging& staging) {
    QTemporaryFile list;
    // Leads from the name in rclone's log line back to the item's index.
    std::map<std::string, size_t> by_rel;
    int64_t total_bytes = 0;
    if (!list.open()) return leave_all(QStringLiteral("cannot write the list of files to fetch"));
    for (size_t i = 0; i < items_.size(); ++i) {
      list.write(items_[i].rel.data(), static_cast<qint64>(items_[i].rel.size()));
      list.write("\n", 1);
      by_rel[items_[i].rel] = i;
      total_bytes += items_[i].row.facts.size;
    }
    // rclone reads the list as another process and would miss whatever is still in this one's
    // buffer.
    list.flush();
    // The folder with id 7, when it is not the current one, is fetched from .tavri-copy/kept/7
    // below DEST.
    const QString prefix =
        kept_folder_ ? QStringLiteral("%1/%2").arg(QLatin1String(kCopyKeptRel)).arg(folder_) : QString();
    const QString source = prefix.isEmpty() ? request_.dest : dest_join(request_.dest, prefix);
    // --files-from-raw takes each line literally, so names that begin with "#" or have spaces at
    // their ends survive. -v is needed for the "Copied" lines that on_line waits for, and the JSON
    // log makes those lines and the statistics parseable.
    QStringList args{QStringLiteral("copy"),
                     source,
                     q(staging.path),
                     QStringLiteral("--files-from-raw"),
                     list.fileName(),
                     QStringLiteral("--no-update-modtime"),
                     QStringLiteral("--use-json-log"),
                     QStringLiteral("-v"),
                     QStringLiteral("--stats"),
                     QStringLiteral("1s"),
                     QStringLiteral("--stats-log-level"),
                     QStringLiteral("NOTICE"),
                     QStringLiteral("--contimeout"),
                     QStringLiteral("30s"),
                     QStringLiteral("--timeout"),
                     QStringLiteral("60s")};
    if (!request_.bwlimit.isEmpty()) args << QStringLiteral("--bwlimit") << request_.bwlimit;

    VerifyPool pool(staging, items_);
    LibraryRestoreProgress progress;
    progress.total_files = static_cast<int64_t>(items_.size());
    progress.total_bytes = total_bytes;
    // run_rclone calls this on the thread that called fetch(), so `progress` needs no lock; only
    // the pool is shared with other threads.
    const auto on_line = [&](const QByteArray& line) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value(QStringLiteral("msg")).toString().startsWith(QLatin1String("Copied"))) {
        auto it = by_rel.find(o.value(QStringLiteral("object")).toString().toStdString());
        if (it != by_rel.end()) pool.add(it->second);
        return;
      }
      const RcloneLine parsed = parse_rclone_line(line);
      if (!parsed.has_stats || !request_.progress) return;
      progress.bytes = parsed.stats.bytes;
      progress.speed = parsed.stats.speed;
      progress.files = pool.verified();
      // With 10 MB of 50 MB fetched at 4 MB a second, 10 seconds are left. A speed of 0 gives -1,
      // which the progress text leaves out.
      progress.seconds_left =
          progress.speed > 0 ? std::max<int64_t>(0, (total_bytes - progress.bytes) / progress.speed) : -1;
      request_.progress(progress);
    };
    const RcloneRun run = run_rclone(args, request_.stop, on_line, false);
    // Files rclone fetched without a line we knew, or before it failed.
    for (size_t i = 0; i < items_.size(); ++i) {
      struct stat st {};
      const std::string staged = staging.path + "/" + items_[i].rel;
      // rclone has ended by now, so whatever lies in the staging folder stays as it is. A file cut
      // short by a failure or a stop does not match its digest and is not put in place.
      if (!pool.queued(i) && base::fs::stat_under(staging.path.c_str(), staged.c_str(), &st) == 0) pool.add(i);
    }
    // Joining the threads makes the states they wrote visible here, so place() can read the items
    // without a lock.
    pool.finish();
    if (request_.progress) {
      progress.files = pool.verified();
      progress.seconds_left = 0;
      request_.progress(progress);
    }
    // An empty fetch_failure_ makes place() report the files that did not arrive as stopped or as
    // missing from the second copy. That is right after a success and a stop, and also when rclone
    // found no such source, where the text is simply not set.
    if (run.ok() || run.stopped) {
      fetch_failure_.clear();
    } else if (!not_found(run)) {
      fetch_failure_ = QStringLiteral("cannot fetch it from the second copy: %1").arg(failure_text(run));
    }
  }

  // The verified files in place, durable; the rest named.
  void place(const Staging& staging) {
    ::syncfs(staging.fd.get());
    // Folders already made in this run, so that an album with hundreds of files has its raw folder
    // checked once.
    std::set<std::string> made;
    std::vector<size_t> placed;
    for (size_t i = 0; i < items_.size(); ++i) {
      Item& item = items_[i];
      const QString what = what_of(item.row, kept_folder_, data_);
      switch (item.state) {
        case Item::State::kWaiting:
          if (stopped()) {
            result_.failed << QStringLiteral("%1: stopped").arg(what);
          } else if (!fetch_failure_.isEmpty()) {
            result_.failed << QStringLiteral("%1: %2").arg(what, fetch_failure_);
          } else {
            result_.missing << QStringLiteral("%1: the second copy has no such file").arg(what);
          }
          continue;
        case Item::State::kDiffers:
          result_.differing << QStringLiteral(
                                   "%1: the second copy's file differs from the catalogue's digest (MD5 %2, "
                                   "not %3); left out")
                                   .arg(what, q(item.md5), q(item.row.md5));
          continue;
        case Item::State::kUnreadable:
          result_.failed << QStringLiteral("%1: the fetched file cannot be read: %2").arg(what, q(item.why));
          continue;
        case Item::State::kVerified:
          break;
      }
      // A stop takes effect between two files. Those already renamed stay in place and are still
      // recorded below.
      if (stopped()) {
        result_.failed << QStringLiteral("%1: stopped").arg(what);
        continue;
      }
      const std::string raw_dir = base::fs::parent_of(item.final);
      if (made.count(raw_dir) == 0) {
        if (base::fs::make_folders_under(data_.c_str(), raw_dir.c_str()) != 0) {
          result_.failed
              << QStringLiteral("%1: cannot make the folder %2: %3").arg(what, q(raw_dir), q(std::strerror(errno)));
          continue;
        }
        made.insert(raw_dir);
      }
      // raw/NAME must still be what was looked at: an upload of the same
      // name meanwhile is newer than any copy.
      struct stat now {};
      const bool present_now = base::fs::stat_under(data_.c_str(), item.final.c_str(), &now) == 0;
      // Either a file has appeared or vanished since look_at, or the one there has other facts
      // than before.
      if (present_now != item.present ||
          (item.present && !store::same_facts(store::facts_of(now), store::facts_of(item.before)))) {
        result_.failed << QStringLiteral("%1 changed on this computer while it was fetched; not replaced").arg(what);
        continue;
      }
      // The staging file system was synced before this loop, so that a crash after the rename does
      // not leave NAME standing for bytes not yet written.
      if (rename_into(staging, item) != 0) {
        result_.failed
            << QStringLiteral("%1: cannot put the fetched file in place: %2").arg(what, q(std::strerror(errno)));
        continue;
      }
      placed.push_back(i);
    }
    if (placed.empty()) return;
    base::UniqueFd data_fd(::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed sync is logged and the files are recorded all the same, since they are in place and
    // verified.
    if (!data_fd.valid() || ::syncfs(data_fd.get()) != 0) {
      LOG_ERROR("syncfs of %s error %d %s", base::log::Peer(data_.c_str()).c_str(), errno, std::strerror(errno));
    }
    // Recorded only after the sync above, so that the catalogue does not speak of files whose
    // renames a crash could still undo.
    for (size_t i : placed) record(items_[i]);
  }

  // renameat of the staged file over raw/NAME, each reached in its own
  // folder without a link.
  int rename_into(const Staging& staging, const Item& item) {
    const std::string from_dir = base::fs::parent_of(staging.path + "/" + item.rel);
    const std::string to_dir = base::fs::parent_of(item.final);
    base::UniqueFd from(base::fs::open_under(staging.path.c_str(), from_dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (!from.valid()) return -1;
    base::UniqueFd to(base::fs::open_under(data_.c_str(), to_dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (!to.valid()) return -1;
    // Replaces a damaged file in one step: a reader sees the old file or the new one, never a part
    // of either.
    return ::renameat(from.get(), item.row.key.name.c_str(), to.get(), item.row.key.name.c_str());
  }

  // The index, the catalogue row and the thumbnail of a file put in place.
  void record(const Item& item) {
    struct stat placed {};
    // Something removed the file again after the rename: it is then neither recorded nor counted
    // as restored.
    if (base::fs::stat_under(data_.c_str(), item.final.c_str(), &placed) != 0) return;
    // Taken from the file in place rather than from the old row, so that the next check compares
    // with what the disk really reports.
    const store::FileFacts facts = store::facts_of(placed);
    const store::FileKey& key = item.row.key;
    // Files of the other folders enter the catalogue but not the session's index of albums.
    if (!kept_folder_) {
      const store::KnownDuration known{facts.size, facts.mtime_ns, item.row.duration};
      const int64_t duration =
          store::playing_time(request_.place.media, item.final.c_str(), facts.size, facts.mtime_ns, &known);
      request_.place.index.record_placed(key.owner.c_str(), key.access.c_str(), key.album.c_str(), item.final,
                                         static_cast<uint64_t>(facts.size), facts.mtime_ns, duration);
    }
    cat_.record_digest(key, facts, item.md5, item.row.duration, base::clock::wall_ms());
    // The caller may supply a way to have thumbnails made elsewhere, as LibraryRestore does with
    // the session's worker; without one they are made here, one after another. A file without a
    // thumbnail still counts as restored.
    if (request_.place.thumbnail) {
      request_.place.thumbnail(item.final);
    } else {
      char thumb[store::kPathMax + 1];
      if (store::thumb_path_of(thumb, sizeof thumb, item.final.c_str()) >= 0) {
        request_.place.media.make_thumbnail(media::kThumbWidth, item.final.c_str(), thumb);
      }
    }
    result_.restored++;
  }

  const LibraryRestoreRequest& request_;
  store::Catalogue& cat_;
  LibraryRestoreResult& result_;
  const int64_t folder_;
  const std::string data_;
  const bool kept_folder_;
  // Filled by look_at, then of fixed length: the pool and by_rel refer to its elements by index.
  std::vector<Item> items_;
  // Why files did not arrive, in words for the person; empty when rclone succeeded, was stopped or
  // found no such source.
  QString fetch_failure_;
};

LibraryRestoreResult nothing(LibraryRestoreResult::Outcome outcome, const QString& message) {
  LibraryRestoreResult r;
  r.outcome = outcome;
  r.message = message;
  return r;
}

}  // namespace

QString library_restore_progress_text(const LibraryRestoreProgress& p) {
  // Nothing to fetch counts as 100%, which also avoids a division by zero; 30 MB of 120 MB give
  // 25. The cap holds when rclone has counted more bytes than the files' sizes add up to.
  const int percent = p.total_bytes > 0 ? static_cast<int>(std::min<int64_t>(100, p.bytes * 100 / p.total_bytes)) : 100;
  QString text = QStringLiteral("restoring: %1 of %2 files, %3 of %4 (%5%), %6/s")
                     .arg(p.files)
                     .arg(p.total_files)
                     .arg(size_text(p.bytes), size_text(p.total_bytes))
                     .arg(percent)
                     .arg(size_text(p.speed));
  if (p.seconds_left >= 0) text += QStringLiteral(", %1 s left").arg(p.seconds_left);
  return text;
}

// 0 when all is restored, 1 when something was not, and 2 when there is no second copy to restore
// this library from, which includes a DEST that holds another library.
int LibraryRestoreResult::exit_status() const {
  switch (outcome) {
    case Outcome::kAllRestored:
      return 0;
    case Outcome::kNoSecondCopy:
      return 2;
    case Outcome::kSomeNotRestored:
      break;
  }
  return 1;
}

// Only subfolders of the data folder count, so loose files do not make it non-empty. A folder that
// cannot be listed is reported as not empty, lest an unreadable library be taken for a lost one.
bool library_folder_empty(const std::string& root) {
  std::vector<std::string> users;
  const std::string data = store::data_folder_of(root);
  if (!base::fs::is_folder(data.c_str())) return true;
  if (base::fs::list_subfolders(data.c_str(), users, true) != 0) return false;
  return users.empty();
}

LibraryRestoreResult restore_library(const LibraryRestoreRequest& request) {
  using Outcome = LibraryRestoreResult::Outcome;
  const QString& dest = request.dest;
  if (dest.isEmpty()) {
    return nothing(Outcome::kNoSecondCopy, QStringLiteral("no second copy is set (tavri-server --copy-to DEST)"));
  }
  // The root itself is never made here, only the data folder below it: a missing root may be a
  // disk that is not connected.
  if (!base::fs::is_folder(request.root.c_str())) {
    return nothing(Outcome::kSomeNotRestored, q(missing_library_text(request.root)));
  }
  // Checked before the marker is read, as a DEST that is not there would otherwise look like one
  // without a marker.
  if (!dest_is_remote(dest) && !QFileInfo(dest).isDir()) {
    return nothing(Outcome::kSomeNotRestored,
                   QStringLiteral("The second copy at %1 is not there (is the disk connected?)").arg(dest));
  }
  QString why;
  std::string dest_id;
  const int marker = read_dest_marker(dest, &dest_id, &why);
  if (marker < 0) {
    return nothing(Outcome::kSomeNotRestored, QStringLiteral("cannot read the second copy at %1: %2").arg(dest, why));
  }

  // Which library: the one DEST holds, unless this computer's library has
  // files and is another.
  const std::string data = store::data_folder_of(request.root);
  std::string local_id;
  const bool local_marker = store::read_library_marker(data, &local_id) == store::MarkerRead::kFound;
  const bool local_files = !library_folder_empty(request.root);
  std::string id;
  auto another = [&](const std::string& ours) {
    return nothing(Outcome::kNoSecondCopy,
                   QStringLiteral("the second copy at %1 holds another library (%2), not this one (%3)")
                       .arg(dest, q(dest_id), q(ours)));
  };
  // With a local marker A and DEST holding B, the restore is refused when A has files here or a
  // catalogue that knows some; an empty A gives way to B. When DEST has no marker, A stands.
  if (local_marker) {
    id = local_id;
    if (!dest_id.empty() && dest_id != local_id) {
      if (local_files || store::catalogue_knows_files(catalogue_path(local_id))) return another(local_id);
      id = dest_id;
    }
  } else if (!dest_id.empty()) {
    // No marker here, but the settings may still name a library. If its catalogue knows files,
    // another library's copy must not take its place.
    if (!request.configured_id.empty() && request.configured_id != dest_id &&
        store::catalogue_knows_files(catalogue_path(request.configured_id))) {
      return another(request.configured_id);
    }
    id = dest_id;
  } else {
    // Neither side has a marker, so the id from the settings is the last thing to go by.
    id = request.configured_id;
  }
  if (id.empty()) {
    return nothing(Outcome::kNoSecondCopy,
                   QStringLiteral("the second copy at %1 has no library marker, and this computer knows no library "
                                  "to restore")
                       .arg(dest));
  }

  // The catalogue: this computer's, else DEST's copy.
  const std::string path = catalogue_path(id);
  // DEST's catalogue is fetched only when neither the catalogue here nor its local copy knows a
  // file, so local knowledge is not replaced by an older copy.
  if (!store::catalogue_knows_files(path) && !store::catalogue_knows_files(store::catalogue_copy_path(path))) {
    const int got = fetch_dest_catalogue(dest, path, &why);
    if (got < 0) {
      return nothing(Outcome::kSomeNotRestored,
                     QStringLiteral("cannot fetch the catalogue from the second copy at %1: %2").arg(dest, why));
    }
    if (got > 0) {
      return nothing(Outcome::kSomeNotRestored,
                     QStringLiteral("neither this computer nor the second copy at %1 has the library's catalogue: "
                                    "no file's digest is known to restore it by")
                         .arg(dest));
    }
    base::log::info("restore: the catalogue of library %s taken from the second copy at %s", id.c_str(),
                    qUtf8Printable(dest));
  }
  std::string error;
  base::fs::make_folders(app_data_folder().c_str());
  std::unique_ptr<store::Catalogue> cat = store::Catalogue::open(path, data, &error);
  if (!cat) {
    return nothing(Outcome::kSomeNotRestored,
                   QStringLiteral("cannot open the catalogue %1: %2").arg(q(path), q(error)));
  }
  log_opened(*cat);
  // A catalogue that carries another id, or none, is given the one settled above, so that it
  // agrees with the marker written at the end.
  if (cat->library_id() != id) cat->set_library_id(id);
  // Must come before current_folder() is read and the rows are listed: it can give the album
  // root's rows the data folder of this computer.
  take_over_album_root(*cat, dest, data);

  LibraryRestoreResult result;
  base::log::info("restoring library %s from %s into %s", id.c_str(), qUtf8Printable(dest), data.c_str());
  const int64_t current = cat->current_folder();
  std::vector<store::CatalogueRow> rows;
  if (cat->all_rows(&rows, current) < 0) {
    return nothing(Outcome::kSomeNotRestored, QStringLiteral("cannot read the catalogue %1").arg(q(path)));
  }
  FolderRestore(request, *cat, result, current, data, false).run(rows);
  for (const store::LibraryFolder& f : cat->folders()) {
    if (f.id == current) continue;
    rows.clear();
    if (cat->all_rows(&rows, f.id) < 0 || rows.empty()) continue;
    // Such a folder may be on a disk that is not connected. Its files are logged and left, not
    // counted as failures, so the restore can still end as complete.
    if (!base::fs::is_folder(f.data_dir.c_str())) {
      base::log::info("restore: %zu files of the kept folder %s left at the second copy (the folder is not there)",
                      rows.size(), f.data_dir.c_str());
      continue;
    }
    FolderRestore(request, *cat, result, f.id, f.data_dir, true).run(rows);
  }
  // The catalogue is saved, copied and closed before the marker is written and before a caller
  // might open it again.
  cat->flush();
  cat->write_copy();
  cat.reset();

  // Last, the marker: the library is whole enough to be served.
  if (!base::fs::is_folder(data.c_str()) && base::fs::make_folders(data.c_str()) != 0) {
    result.failed << QStringLiteral("cannot make the folder %1: %2").arg(q(data), q(std::strerror(errno)));
  } else if ((!local_marker || local_id != id) && store::write_library_marker(data, id) != 0) {
    result.failed
        << QStringLiteral("cannot write the library's marker in %1: %2").arg(q(data), q(std::strerror(errno)));
  } else {
    // Set once the marker names this library, even if some files failed. LibraryRestore takes a
    // non-empty id as leave to adopt it in the settings.
    result.library_id = id;
  }

  // Files in `kept` do not spoil a full restore, as they are the person's own newer versions. A
  // stop does, even when nothing was left to report.
  const bool all = result.differing.isEmpty() && result.missing.isEmpty() && result.failed.isEmpty() &&
                   !(request.stop != nullptr && *request.stop);
  result.outcome = all ? Outcome::kAllRestored : Outcome::kSomeNotRestored;
  result.message = QStringLiteral(
                       "restore from %1 done: %2 restored, %3 already whole, %4 differing at the second copy "
                       "(left out), %5 not in the second copy, %6 could not be restored")
                       .arg(dest)
                       .arg(result.restored)
                       .arg(result.whole)
                       .arg(result.differing.size())
                       .arg(result.missing.size())
                       .arg(result.failed.size());
  if (!result.kept.isEmpty()) result.message += QStringLiteral(", %1 changed here and kept").arg(result.kept.size());
  return result;
}

LibraryRestore::LibraryRestore(Session& session, QObject* parent) : QObject(parent), session_(session) {}

LibraryRestore::~LibraryRestore() {
  // The worker uses this object and the session, so it has to end first. run_rclone looks at the
  // flag about every 100 ms, so a fetch ends soon; queued calls not yet delivered are dropped with
  // the QObject.
  stop_ = true;
  if (worker_.joinable()) worker_.join();
}

// Offered when a second copy is set and the library either has a problem or holds no albums.
bool LibraryRestore::offered() {
  return !session_.config().copy_to().empty() &&
         (!session_.library_problem().empty() || library_folder_empty(session_.root()));
}

void LibraryRestore::start() {
  if (busy_) return;
  // The last worker has finished but is still joinable, and assigning a new thread over a joinable
  // one would terminate the program.
  if (worker_.joinable()) worker_.join();
  busy_ = true;
  Config& config = session_.config();
  ThumbnailWorker& thumbnails = session_.thumbnails();
  LibraryRestoreRequest request{q(config.copy_to()),
                                q(config.copy_bwlimit()),
                                session_.root(),
                                config.library_id(),
                                RestorePlace{session_.index(), session_.media(),
                                             [&thumbnails](const std::string& path) { thumbnails.add(path.c_str()); }},
                                [this](const LibraryRestoreProgress& p) {
                                  // Called on the worker thread. The text is made there, and the
                                  // queued call emits the signal on this object's thread.
                                  const QString text = library_restore_progress_text(p);
                                  QMetaObject::invokeMethod(
                                      this, [this, text] { emit progressed(text); }, Qt::QueuedConnection);
                                },
                                &stop_};
  // `request` is captured by value because start() returns while the worker still runs.
  worker_ = std::thread([this, request] {
    const LibraryRestoreResult r = restore_library(request);
    // Also names the files changed here and kept, although they do not make the restore
    // incomplete.
    QStringList left_out = r.differing + r.missing + r.failed + r.kept;
    QMetaObject::invokeMethod(
        this,
        [this, r, left_out] {
          // Cleared on this object's thread, where start() also sets it, so the flag needs no
          // lock.
          busy_ = false;
          if (!r.library_id.empty()) {
            session_.config().set_library_id(r.library_id);
            // The session still serves under another id than the restored library's. Changing to
            // the same root again makes it take up the library now there.
            if (!session_.library_id().empty() && session_.library_id() != r.library_id) {
              std::string why;
              if (session_.change_root(session_.root(), &why) != 0) {
                base::log::warning("restore: %s", why.c_str());
              }
            }
          }
          base::log::info("%s", qUtf8Printable(r.message));
          emit finished(r.outcome == LibraryRestoreResult::Outcome::kAllRestored, r.message, left_out);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace tavri::host
