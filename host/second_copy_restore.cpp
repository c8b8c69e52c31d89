/*
 * Puts one stored file back from the second copy when it is missing or damaged on this computer,
 * and queues such requests for the window. The restore looks at what is in place, fetches the copy
 * with rclone into a locked temporary in the album folder, and renames it to raw/NAME only once
 * its MD5 equals the catalogue's; then the index, the catalogue and the thumbnail follow. The
 * queue runs one worker thread at a time: each worker posts its result back to the object's own
 * thread, which reports it and starts the next target. The current target and the queue are shared
 * under one mutex, and an atomic flag asks a running restore to end.
 */
#include "host/second_copy_restore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QMetaObject>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/owners.h"
#include "host/config.h"
#include "host/second_copy.h"
#include "host/session.h"
#include "media/media_tools.h"
#include "store/album_index.h"
#include "store/album_layout.h"
#include "store/digest_jobs.h"
#include "store/playing_time.h"

namespace tavri::host {

namespace {

bool contains_any(const QString& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (text.contains(QLatin1String(n), Qt::CaseInsensitive)) return true;
  }
  return false;
}

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

RestoreResult result(RestoreOutcome outcome, const QString& message) { return RestoreResult{outcome, message}; }

// What rclone's error lines say about a fetch that failed: the file missing on
// DEST, or one of the copy's failures.
RestoreResult fetch_failure(const QString& what, const QString& errors) {
  // Network words are looked for first because one error text can hold both kinds: "dial tcp ...
  // no such host" beside a "not found" line means DEST was not reached, which says nothing about
  // whether the file is there.
  const bool network = contains_any(errors, {"connection refused", "no such host", "dial tcp", "i/o timeout",
                                             "network is unreachable", "no route to host", "connection reset",
                                             "tls handshake", "context deadline", "unexpected eof", "broken pipe"});
  if (!network && contains_any(errors, {"not found", "doesn't exist", "no such file"})) {
    return result(RestoreOutcome::kNotInCopy, QStringLiteral("%1: the second copy has no such file").arg(what));
  }
  // A child that failed without any error line gives an empty text, which classifies as kNone; it
  // becomes kOther so that a failure never reads as none.
  CopyFailure failure = classify_rclone_error(errors);
  if (failure == CopyFailure::kNone) failure = CopyFailure::kOther;
  QString text = QStringLiteral("%1: cannot fetch it from the second copy: %2").arg(what, copy_failure_text(failure));
  // Only the last error line goes into the message, after any credentials of a URL are taken out;
  // it is left off when empty.
  QString detail = without_credentials(errors.trimmed().section('\n', -1));
  if (!detail.isEmpty()) text += QStringLiteral(" (%1)").arg(detail);
  return result(RestoreOutcome::kCopyFailed, text);
}

// The error messages of rclone's standard error (JSON or plain lines).
QString error_lines(const QByteArray& err) {
  QStringList out;
  for (const QByteArray& raw : err.split('\n')) {
    if (raw.trimmed().isEmpty()) continue;
    const RcloneLine line = parse_rclone_line(raw);
    // Plain lines count too, since parse_rclone_line gives them the level "error"; JSON notices,
    // statistics and the like are dropped.
    if (line.level == QLatin1String("error") && !line.msg.isEmpty()) out << line.msg;
  }
  return out.join('\n');
}

// A hidden temporary beside the raw folder that nobody else writes to: the
// upload's own kind of name, locked as an upload locks its temporary.
struct Temporary {
  // Empty means there is nothing to unlink: before make() succeeds and after keep(). The
  // destructor's body removes the name before the members are destroyed, so the name goes while
  // the lock is still held.
  std::string path;
  base::UniqueFd lock_fd;
  ~Temporary() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  // The temporary lies in the album folder so that the later rename stays within one folder tree.
  // mkostemp fills in the X's of templ itself and creates the file for its owner only, hence the
  // fchmod to the usual mode. Returns -1 with errno set when no file could be made.
  int make(const std::string& album_dir) {
    std::string templ = album_dir + "/.upload-XXXXXX";
    int fd = mkostemp(&templ[0], O_CLOEXEC);
    if (fd < 0) return -1;
    lock_fd.reset(fd);
    path = templ;
    flock(fd, LOCK_EX);  // tells a start-up scan that this file is in use
    fchmod(fd, base::fs::new_file_mode());
    return 0;
  }
  // The file is raw/NAME now; nothing to remove.
  void keep() { path.clear(); }
};

}  // namespace

// Takes exactly USER/ACCESS/ALBUM/NAME: "anna/private/Trip/a.jpg" passes, "anna/Trip/a.jpg" has
// three parts and fails. Each part must also be a valid name, as they become path components.
// Nothing is written to *key on failure, and key->folder is left as the caller had it; a null key
// only checks the text.
bool parse_restore_target(const QString& text, store::FileKey* key) {
  const QStringList parts = text.split('/');
  if (parts.size() != 4) return false;
  if (parts[1] != QLatin1String("private") && parts[1] != QLatin1String("public")) return false;
  for (const QString& p : parts) {
    if (!store::is_valid_name(p.toUtf8().constData())) return false;
  }
  if (key != nullptr) {
    key->owner = parts[0].toUtf8().toStdString();
    key->access = parts[1].toUtf8().toStdString();
    key->album = parts[2].toUtf8().toStdString();
    key->name = parts[3].toUtf8().toStdString();
  }
  return true;
}

// The inverse of parse_restore_target, except that the folder id is not in the text.
QString restore_target_text(const store::FileKey& key) {
  return q(key.owner) + '/' + q(key.access) + '/' + q(key.album) + '/' + q(key.name);
}

// copyto rather than copy, because the target is a file name and not a folder: the fetched file
// must land under the temporary's name, not under its own.
QStringList restore_arguments(const QString& dest, const QString& rel, const QString& local_path,
                              const QString& bwlimit) {
  // --ignore-times: the temporary is always written, whatever its size and time.
  QStringList args{QStringLiteral("copyto"), dest_join(dest, rel), local_path, QStringLiteral("--ignore-times"),
                   QStringLiteral("--use-json-log")};
  if (!bwlimit.isEmpty()) args << QStringLiteral("--bwlimit") << bwlimit;
  return args;
}

// Blocks until the file is in place or the restore is given up, so it belongs on a worker thread.
// raw/NAME is not touched before the rename near the end; every return before that leaves the
// local file as it was. `stop` may be null, and is looked at before the fetch, during it and just
// before the rename.
RestoreResult restore_from_second_copy(const QString& dest, const QString& bwlimit, store::Catalogue& catalogue,
                                       const store::FileKey& key, const RestorePlace& place,
                                       const std::atomic<bool>* stop) {
  const QString what = restore_target_text(key);
  if (dest.isEmpty()) {
    return result(RestoreOutcome::kNotConfigured, QStringLiteral("no second copy is set to restore %1 from").arg(what));
  }
  store::CatalogueRow row;
  // Without a full digest of 32 hex digits there is nothing to judge the fetched bytes by, so no
  // fetch is tried.
  if (!catalogue.find(key, &row) || row.md5.size() != 32) {
    return result(RestoreOutcome::kUnknownFile, QStringLiteral("%1: the catalogue has no digest of it").arg(what));
  }
  const std::string data = catalogue.data_dir_of(key.folder);
  const bool in_root = key.folder == 0 || key.folder == catalogue.current_folder();
  char album_dir[store::kPathMax + 1];
  char final_path[store::kPathMax + 1];
  if (store::album_path(album_dir, sizeof album_dir, data.c_str(), key.owner.c_str(), key.access.c_str(),
                        key.album.c_str(), nullptr, nullptr, nullptr) < 0 ||
      store::album_path(final_path, sizeof final_path, data.c_str(), key.owner.c_str(), key.access.c_str(),
                        key.album.c_str(), "raw", key.name.c_str(), nullptr) < 0) {
    return result(RestoreOutcome::kUnknownFile, QStringLiteral("%1: not a stored file's name").arg(what));
  }
  const std::string raw_dir = std::string(album_dir) + "/raw";

  // What is there now: a file whole already, an edit of the person's (kept),
  // or damage (other bytes under the row's size and time, or facts that say
  // damage: store::facts_change); or nothing.
  struct stat before {};
  // lstat, so that a link at raw/NAME is seen as a link and refused below instead of being judged
  // by the file it points to.
  const bool present = ::lstat(final_path, &before) == 0;
  if (present) {
    if (!S_ISREG(before.st_mode)) {
      return result(RestoreOutcome::kWriteFailed,
                    QStringLiteral("%1: raw/%2 is not a regular file; not replaced").arg(what, q(key.name)));
    }
    const store::FactsChange change = store::facts_change(row.facts, store::facts_of(before));
    if (change == store::FactsChange::kEdited) {
      return result(RestoreOutcome::kEdited,
                    QStringLiteral("%1 was changed on this computer since its digest was taken (an edit, not "
                                   "damage); not replaced")
                        .arg(what));
    }
    store::FileFacts facts;
    std::string md5;
    // The file is read and hashed only when its size and time still match the row. Equal facts
    // with another MD5 are silent damage and go on to the fetch, as does a file whose digest
    // cannot be taken.
    if (change == store::FactsChange::kSame &&
        store::digest_stored_file(final_path, &facts, &md5, nullptr, stop) == 0 && md5 == row.md5) {
      if (row.damaged_ms == 0 && row.removed_ms == 0) {
        catalogue.mark_checked(key, base::clock::wall_ms());
      } else {
        // Mended meanwhile: the row's marks go.
        catalogue.record_digest(key, facts, md5, row.duration, base::clock::wall_ms());
      }
      catalogue.flush();
      return result(RestoreOutcome::kAlreadyWhole, QStringLiteral("%1 is whole: nothing to restore").arg(what));
    }
  }
  if (stop != nullptr && *stop) return result(RestoreOutcome::kStopped, QStringLiteral("%1: stopped").arg(what));

  // A kept folder's files are at DEST/.tavri-copy/kept/<folder id>/...
  const QString rel = dest_path_of(row.key, catalogue.current_folder());
  // A folder can be looked at directly, which gives an exact answer before any folder or temporary
  // is made here. For a remote the same two cases are told apart from rclone's error text, in
  // fetch_failure.
  if (!dest_is_remote(dest)) {
    if (!QFileInfo(dest).isDir()) {
      return result(RestoreOutcome::kCopyFailed,
                    QStringLiteral("%1: cannot fetch it from the second copy: %2 (the folder %3 is not there)")
                        .arg(what, copy_failure_text(CopyFailure::kUnreachable), dest));
    }
    if (!QFileInfo(dest_join(dest, rel)).isFile()) {
      return result(RestoreOutcome::kNotInCopy, QStringLiteral("%1: the second copy has no such file").arg(what));
    }
  }

  // The album or its raw folder may be gone along with the file, and the temporary needs the album
  // folder to exist.
  if (base::fs::make_folders_under(data.c_str(), raw_dir.c_str()) != 0) {
    return result(RestoreOutcome::kWriteFailed,
                  QStringLiteral("%1: cannot make the folder %2: %3").arg(what, q(raw_dir), q(std::strerror(errno))));
  }
  // From here on each early return removes the temporary through its destructor.
  Temporary tmp;
  if (tmp.make(album_dir) != 0) {
    return result(
        RestoreOutcome::kWriteFailed,
        QStringLiteral("%1: cannot make a temporary file in %2: %3").arg(what, q(album_dir), q(std::strerror(errno))));
  }

  // The fetch. rclone writes the temporary in place (or, in later versions,
  // through a partial file of its own beside it that it renames over it).
  QProcess rclone;
  rclone.setProgram(QStringLiteral("rclone"));
  rclone.setArguments(restore_arguments(dest, rel, q(tmp.path), bwlimit));
  // With the null device as standard input, a question from rclone meets end of file instead of
  // waiting for an answer nobody can give.
  rclone.setStandardInputFile(QProcess::nullDevice());
  rclone.setStandardOutputFile(QProcess::nullDevice());
  rclone.start();
  if (!rclone.waitForStarted(30000)) {
    return result(RestoreOutcome::kCopyFailed, QStringLiteral("%1: cannot fetch it from the second copy: %2")
                                                   .arg(what, copy_failure_text(CopyFailure::kNotInstalled)));
  }
  QByteArray err;
  // Each turn waits at most 200 ms, then collects the error output so far and looks at the stop
  // flag, so a stop is noticed within about that time.
  while (!rclone.waitForFinished(200)) {
    err += rclone.readAllStandardError();
    if (stop != nullptr && *stop) {
      // SIGTERM first, then SIGKILL if rclone has not ended after 5 s.
      rclone.terminate();
      if (!rclone.waitForFinished(5000)) {
        rclone.kill();
        rclone.waitForFinished(2000);
      }
      return result(RestoreOutcome::kStopped, QStringLiteral("%1: stopped").arg(what));
    }
  }
  err += rclone.readAllStandardError();
  if (rclone.exitStatus() != QProcess::NormalExit || rclone.exitCode() != 0) {
    return fetch_failure(what, error_lines(err));
  }

  // The fetched bytes, as they are under the temporary's name now.
  base::UniqueFd fd(::open(tmp.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat got {};
  if (!fd.valid() || ::fstat(fd.get(), &got) != 0 || !S_ISREG(got.st_mode)) {
    return result(RestoreOutcome::kWriteFailed,
                  QStringLiteral("%1: the fetched file cannot be read: %2").arg(what, q(std::strerror(errno))));
  }
  // The lock moves to the descriptor that reads it (the written one closes
  // now, before the file takes its final name).
  tmp.lock_fd.reset();
  // A flock belongs to the open file, not to the process: were the first descriptor still open on
  // the same file, this second lock would be refused. Hence the reset before it.
  flock(fd.get(), LOCK_EX | LOCK_NB);
  char md5[33] = {};
  if (base::fs::fd_md5(fd.get(), md5) != 0) {
    return result(RestoreOutcome::kWriteFailed,
                  QStringLiteral("%1: the fetched file cannot be read: %2").arg(what, q(std::strerror(errno))));
  }
  // Only bytes that match the catalogue's digest get past this point; a damaged or outdated copy
  // is reported and dropped with the temporary.
  if (row.md5 != md5) {
    return result(RestoreOutcome::kDiffers,
                  QStringLiteral("%1: the second copy's file differs from the catalogue's digest (MD5 %2, not %3); "
                                 "nothing replaced")
                      .arg(what, QString::fromLatin1(md5), q(row.md5)));
  }

  // The stored modification time, then durable, then in place.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(row.facts.mtime_ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(row.facts.mtime_ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which
  // futimens does not accept. For -1500000000 ns the parts are -1 s and -500000000 ns, and become
  // -2 s and 500000000 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  // The time is set before the fsync so that both reach the disk, and both come before the rename,
  // so that a crash cannot leave raw/NAME pointing at bytes not yet written.
  if (::futimens(fd.get(), times) != 0 || ::fsync(fd.get()) != 0) {
    return result(RestoreOutcome::kWriteFailed,
                  QStringLiteral("%1: cannot write the fetched file: %2").arg(what, q(std::strerror(errno))));
  }
  // raw/NAME must still be what was looked at: an upload of the same name
  // meanwhile is newer than any copy.
  struct stat now {};
  const bool present_now = ::lstat(final_path, &now) == 0;
  // Absent both times is fine. A file that appeared, vanished or changed its facts since the first
  // look stops the restore.
  if (present_now != present || (present && !store::same_facts(store::facts_of(now), store::facts_of(before)))) {
    return result(RestoreOutcome::kWriteFailed,
                  QStringLiteral("%1 changed on this computer while it was fetched; not replaced").arg(what));
  }
  // The last chance to stop: once renamed, the file's records are always brought up to date.
  if (stop != nullptr && *stop) return result(RestoreOutcome::kStopped, QStringLiteral("%1: stopped").arg(what));
  // Beneath the data folder: a link on the way fails, a link at raw/NAME is
  // replaced, never written through.
  if (base::fs::rename_under(data.c_str(), tmp.path.c_str(), final_path) != 0) {
    return result(RestoreOutcome::kWriteFailed,
                  QStringLiteral("%1: cannot put the fetched file in place: %2").arg(what, q(std::strerror(errno))));
  }
  tmp.keep();
  // Only logged, because the file is already in place and the records below must still describe
  // it.
  if (base::fs::fsync_folder_of(final_path) != 0) {
    LOG_ERROR("fsync folder of %s error %d %s", base::log::Peer(final_path).c_str(), errno, std::strerror(errno));
  }

  // The index, the catalogue row and the thumbnail of the file as it is now.
  struct stat placed {};
  ::fstat(fd.get(), &placed);
  // Taken through the descriptor, which follows the file across the rename, so these facts belong
  // to the bytes that were hashed even if raw/NAME is replaced again meanwhile.
  const store::FileFacts facts = store::facts_of(placed);
  // The bytes put back are the row's, so its playing time is theirs.
  const store::KnownDuration known{facts.size, facts.mtime_ns, row.duration};
  const int64_t duration = store::playing_time(place.media, final_path, facts.size, facts.mtime_ns, &known);
  // Files of a kept data folder get their catalogue row and thumbnail but no entry in the index.
  if (in_root)
    place.index.record_placed(key.owner.c_str(), key.access.c_str(), key.album.c_str(), final_path,
                              static_cast<uint64_t>(facts.size), facts.mtime_ns, duration);
  catalogue.record_digest(key, facts, md5, row.duration, base::clock::wall_ms());
  // A failed commit does not undo the restore: the outcome stays kRestored and the message says
  // that the catalogue could not record it.
  const int committed = catalogue.flush();
  // With a callback the thumbnail is left to the caller, as the queue below does with the
  // session's thumbnail worker; without one it is made here before returning.
  if (place.thumbnail) {
    place.thumbnail(final_path);
  } else {
    char thumb[store::kPathMax + 1];
    if (store::thumb_path_of(thumb, sizeof thumb, final_path) >= 0) {
      place.media.make_thumbnail(media::kThumbWidth, store::beneath_of(final_path).c_str(), final_path, thumb);
    }
  }
  QString text = QStringLiteral("%1 restored from the second copy (%2)").arg(what, dest);
  if (committed != 0) text += QStringLiteral("; the catalogue could not record it");
  return result(RestoreOutcome::kRestored, text);
}

SecondCopyRestore::SecondCopyRestore(Session& session, QObject* parent) : QObject(parent), session_(session) {}

// The flag goes up first, so that a running restore ends early and start_next begins nothing more.
// The join is needed because the worker uses this object and the session; it can take some seconds
// while rclone is being stopped. A result already posted is discarded by Qt along with the object.
SecondCopyRestore::~SecondCopyRestore() {
  stop_ = true;
  {
    std::lock_guard<std::mutex> g(lock_);
    queue_.clear();
  }
  if (worker_.joinable()) worker_.join();
}

// A target counts as current until its result is taken up on the object's thread, not just until
// its worker ends.
bool SecondCopyRestore::busy() const {
  std::lock_guard<std::mutex> g(lock_);
  return !current_.isEmpty() || !queue_.isEmpty();
}

void SecondCopyRestore::restore(const QString& target) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // A target already running or waiting is not queued twice; the request under way answers for
    // both.
    if (target == current_ || queue_.contains(target)) return;
    queue_ << target;
    // The running target's end calls start_next, which will take this one up.
    if (!current_.isEmpty()) return;
  }
  start_next();
}

void SecondCopyRestore::start_next() {
  QString target;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Checked again under the lock, because a slot of finished() may itself call restore() and so
    // start the next target before the call after the signal gets here.
    if (!current_.isEmpty() || queue_.isEmpty() || stop_) return;
    target = queue_.takeFirst();
    current_ = target;
  }
  // The previous worker has already posted its result, its last step, so this wait is short.
  // Assigning to a std::thread that is still joinable would end the program.
  if (worker_.joinable()) worker_.join();
  emit started(target);
  // The settings are read here and copied into the worker, so a change made during the restore
  // applies from the next target on. The shared pointer keeps this catalogue alive even if the
  // session moves to another.
  const QString dest = q(session_.config().copy_to());
  const QString bwlimit = q(session_.config().copy_bwlimit());
  std::shared_ptr<store::Catalogue> cat = session_.catalogue().current();
  worker_ = std::thread([this, target, dest, bwlimit, cat] {
    RestoreResult r;
    store::FileKey key;
    ThumbnailWorker& thumbnails = session_.thumbnails();
    const RestorePlace place{session_.index(), session_.media(),
                             [&thumbnails](const std::string& path) { thumbnails.add(path.c_str()); }};
    if (!parse_restore_target(target, &key)) {
      r = result(RestoreOutcome::kUnknownFile, QStringLiteral("%1 is not a stored file").arg(target));
    } else if (!cat) {
      r = result(RestoreOutcome::kUnknownFile, QStringLiteral("%1: no catalogue is open").arg(target));
    } else {
      r = restore_from_second_copy(dest, bwlimit, *cat, key, place, &stop_);
    }
    // Posted to the object's own thread, so that finished() is emitted there and start_next never
    // joins the thread it runs on.
    QMetaObject::invokeMethod(
        this,
        [this, target, r] {
          {
            // Cleared before the signal, so that a slot may ask for the same target again, and the
            // lock is released first because restore() and busy() take it too.
            std::lock_guard<std::mutex> g(lock_);
            current_.clear();
          }
          emit finished(target, r.ok(), r.message);
          start_next();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace tavri::host
