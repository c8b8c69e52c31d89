/*
 * Brings the second copy at DEST up to date by running rclone as a child process, and records in
 * the catalogue what DEST was seen to hold. A run takes a lock, lets the walk refresh the
 * catalogue, and sorts its rows into files without a confirmed digest and files due for another
 * check. The first group is compared with DEST by MD5, and what does not match is copied one data
 * folder at a time. Sent and due files are then hashed at DEST, and a mismatch is traced to one
 * side by reading the local file again. Rclone runs through run_child, which watches for stops and
 * stalls, and failure_of turns its result into a CopyFailure.
 */
#include "host/second_copy_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/owners.h"
#include "store/catalogue.h"
#include "store/catalogue_check.h"
#include "store/digest_jobs.h"

namespace tavri::host {

namespace {

using Clock = std::chrono::steady_clock;

// There is no slash in the name, so QProcess looks it up in PATH.
const char kProgram[] = "rclone";
const char kReplacedFolder[] = ".tavri-replaced";
const char kKeptFolder[] = ".tavri-copy/kept";
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// A day's share of the confirmations due is at least this many files.
constexpr int64_t kLeastDueShare = 50;
// A difference names at most this many files.
constexpr int kNamedFiles = 5;

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// An rclone child at idle I/O priority and nice 19 when `idle`.
class RcloneProcess : public QProcess {
 public:
  explicit RcloneProcess(bool idle) : idle_(idle) {}

 protected:
  // QProcess calls this in the child between fork and exec, so the lowered priority applies to
  // rclone and not to the thread that started it.
  void setupChildProcess() override {
    if (idle_) store::lower_priority_of_this_thread();
  }

 private:
  bool idle_;
};

// The defaults describe a child that never started, so an early return from run_child needs no
// further fields set. A child ended for a stall or a stop is not ok(), whatever its exit code.
struct ChildRun {
  bool started = false;
  bool normal = false;
  int exit_code = -1;
  bool stalled = false;
  bool stopped = false;
  QStringList errors;  // rclone's error lines
  QString last_error;  // of its stats
  bool ok() const { return started && normal && exit_code == 0 && !stalled && !stopped; }
};

// Asks with SIGTERM first so rclone can end by itself, then uses SIGKILL; the caller is held for
// about 7 seconds at the longest.
void end_child(QProcess& p) {
  p.terminate();
  if (!p.waitForFinished(5000)) {
    p.kill();
    p.waitForFinished(2000);
  }
}

// Runs rclone with `args` until it ends, is stopped, or moves no byte and
// writes no output line for the stall time.
ChildRun run_child(const QStringList& args, bool idle, const CopyRunInput& in,
                   const std::function<void(const CopyProgress&)>& on_stats,
                   const std::function<void(const QByteArray&)>& on_line) {
  ChildRun r;
  RcloneProcess p(idle);
  p.setProgram(QString::fromLatin1(kProgram));
  p.setArguments(args);
  // With an empty standard input a question from rclone meets end of file at once instead of
  // waiting for an answer.
  p.setStandardInputFile(QProcess::nullDevice());
  p.start();
  // The result still has started false here, which failure_of reports as kNotInstalled.
  if (!p.waitForStarted(30000)) return r;
  r.started = true;
  QByteArray err_pending;
  QByteArray out_pending;
  qint64 last_bytes = 0;
  Clock::time_point last_move = Clock::now();
  // Handles the complete lines in `pending` and leaves an unfinished tail there, because a read
  // may end in the middle of a line; the next read appends the rest.
  auto take = [&](QByteArray& pending, bool out) {
    int nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const QByteArray line = pending.left(nl);
      pending.remove(0, nl + 1);
      if (out) {
        // Hash passes answer with output lines, so each line counts as movement even when no byte
        // count grows.
        last_move = Clock::now();
        if (on_line) on_line(line);
        continue;
      }
      if (line.trimmed().isEmpty()) continue;
      const RcloneLine l = parse_rclone_line(line);
      if (l.has_stats) {
        if (!l.last_error.isEmpty()) r.last_error = l.last_error;
        // Only a byte count above the highest seen so far resets the stall clock. Repeated stats
        // with the same count do not, or a hanging transfer would look alive for ever.
        if (l.stats.bytes > last_bytes) {
          last_bytes = l.stats.bytes;
          last_move = Clock::now();
        }
        if (on_stats) on_stats(l.stats);
        continue;
      }
      if (l.level == QLatin1String("error") && !l.msg.isEmpty()) r.errors << l.msg;
    }
  };
  for (;;) {
    // This wait also drives the reading of both pipes, as no event loop runs here, and sets the
    // pace at which stop and stall are tested: about every 200 ms.
    const bool finished = p.waitForFinished(200);
    err_pending += p.readAllStandardError();
    out_pending += p.readAllStandardOutput();
    take(err_pending, false);
    take(out_pending, true);
    // Tested after the pipes are read, and before stop and stall, so a child that has ended by
    // itself is not marked as stopped or stalled.
    if (finished || p.state() == QProcess::NotRunning) break;
    if (in.stop != nullptr && *in.stop) {
      r.stopped = true;
      end_child(p);
      break;
    }
    if (Clock::now() - last_move > std::chrono::milliseconds(in.stall_ms)) {
      r.stalled = true;
      end_child(p);
      break;
    }
  }
  // The added newline makes `take` accept a last line that came without one. An extra blank error
  // line is skipped there, but a blank output line would reach on_line, hence the test for empty
  // output below.
  err_pending += p.readAllStandardError() + '\n';
  out_pending += p.readAllStandardOutput();
  if (!out_pending.isEmpty()) out_pending += '\n';
  take(err_pending, false);
  take(out_pending, true);
  r.normal = p.exitStatus() == QProcess::NormalExit;
  r.exit_code = p.exitCode();
  return r;
}

// What ended a child that did not succeed, with rclone's message.
CopyFailure failure_of(const ChildRun& c, QString* detail) {
  // These three cases come first because the program's own action or a missing child explains the
  // end better than rclone's messages; they leave `detail` untouched.
  if (!c.started) return CopyFailure::kNotInstalled;
  if (c.stopped) return CopyFailure::kStopped;
  if (c.stalled) return CopyFailure::kStalled;
  *detail = !c.last_error.isEmpty() ? c.last_error : c.errors.isEmpty() ? QString() : c.errors.last();
  // Every error line is classified together with the last error of the stats, since the line that
  // tells the cause need not be the last one.
  CopyFailure f = classify_rclone_error(c.errors.join('\n') + '\n' + c.last_error);
  // Callers take kNone as success, so a failed child must not come back with it.
  if (f == CopyFailure::kNone) f = CopyFailure::kOther;
  if (detail->isEmpty()) *detail = QStringLiteral("exit status %1").arg(c.exit_code);
  return f;
}

// Writes one UTF-8 path per line, replacing the previous list. The flush hands Qt's buffer to the
// system, so a full disk is reported here and rclone finds the whole list.
bool write_list(const QString& path, const QStringList& lines) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  for (const QString& l : lines) {
    const QByteArray b = l.toUtf8() + '\n';
    if (f.write(b) != b.size()) return false;
  }
  return f.flush();
}

bool is_hash_unsupported(const QString& error) {
  return error.contains(QLatin1String("hash unsupported"), Qt::CaseInsensitive) ||
         error.contains(QLatin1String("hash type not supported"), Qt::CaseInsensitive);
}

// A path missing from `md5` means that DEST gave no answer for it. The map can hold answers even
// when the child failed, so each file is judged by its own entry.
struct HashPass {
  ChildRun child;
  std::map<QString, QString> md5;  // path at DEST -> its MD5, of the files answered
};

// The MD5 either pass answered for `path`; empty when neither did.
QString md5_of(const HashPass& first, const HashPass& second, const QString& path) {
  for (const HashPass* h : {&first, &second}) {
    auto it = h->md5.find(path);
    if (it != h->md5.end()) return it->second;
  }
  return QString();
}

// DEST's MD5 of each of `paths` (relative to DEST): its own, or read back.
HashPass hash_at_dest(const CopyRunInput& in, const QString& list_file, const QStringList& paths, bool download,
                      bool idle, const std::function<void(const CopyProgress&)>& on_stats) {
  HashPass h;
  // A list that cannot be written is dressed as a started child with an error line; with started
  // false it would be reported as rclone not installed.
  if (!write_list(list_file, paths)) {
    h.child.errors << QStringLiteral("cannot write the list %1").arg(list_file);
    h.child.started = true;
    return h;
  }
  // The stall time goes to rclone in whole seconds; 500 ms would divide to 0, so 1 is the least.
  h.child = run_child(hash_arguments(in.dest, list_file, download, std::max(1, in.stall_ms / 1000)), idle, in, on_stats,
                      [&h](const QByteArray& line) {
                        QString md5;
                        QString path;
                        if (parse_md5sum_line(line, &md5, &path)) h.md5[path] = md5;
                      });
  return h;
}

// The errors of a hash pass that are not "this remote has no such hash".
QStringList real_errors(const ChildRun& c) {
  QStringList out;
  for (const QString& e : c.errors) {
    // Drops rclone's closing "Failed to md5sum" line too, so a pass that complained only of hash
    // support ends with an empty list.
    if (!is_hash_unsupported(e) && !e.startsWith(QLatin1String("Failed to md5sum"))) out << e;
  }
  return out;
}

// `row` is a copy and may be altered without touching the catalogue. Later steps hold pointers to
// these items, so the vectors that own them must not grow or be sorted once the pointers are
// taken.
struct Item {
  store::CatalogueRow row;
  QString path;        // at DEST
  bool known = false;  // DEST held it before (a copy record)
};

// Seven items give five paths followed by "and 2 more".
QString names_of(const std::vector<const Item*>& items) {
  QStringList names;
  for (const Item* i : items) {
    if (names.size() == kNamedFiles) break;
    names << i->path;
  }
  QString text = names.join(QStringLiteral(", "));
  if (static_cast<int>(items.size()) > kNamedFiles) {
    text += QStringLiteral(" and %1 more").arg(static_cast<int>(items.size()) - kNamedFiles);
  }
  return text;
}

}  // namespace

// Only a local folder can be tested here; whether a remote answers shows when rclone runs.
CopyFailure check_dest_before_run(const QString& dest, QString* detail) {
  if (!dest_is_remote(dest) && !QFileInfo(dest).isDir()) {
    *detail = QStringLiteral("the folder %1 is not there").arg(dest);
    return CopyFailure::kUnreachable;
  }
  return CopyFailure::kNone;
}

// Returns 0 when there is no good copy. The confirmed digest must equal the catalogue's present
// one, so a confirmation made before an edit no longer counts.
qint64 good_copy_ms(store::Catalogue& catalogue, const store::FileKey& key) {
  store::CatalogueRow row;
  store::CopyRecord rec;
  if (!catalogue.find(key, &row) || !catalogue.copy_record(key, &rec) || rec.confirmed_md5.empty() ||
      rec.confirmed_md5 != row.md5 || rec.confirmed_ms <= 0) {
    return 0;
  }
  return rec.confirmed_ms;
}

// The C locale keeps the month name in English whatever the user's locale, as in "3 March"; the
// day is that of local time.
QString good_version_words(qint64 confirmed_ms) {
  return QStringLiteral("the second copy holds the good version of %1")
      .arg(QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(confirmed_ms).date(), QStringLiteral("d MMMM")));
}

QString good_version_note(store::Catalogue& catalogue, const store::FileKey& key) {
  const qint64 ms = good_copy_ms(catalogue, key);
  return ms > 0 ? good_version_words(ms) : QString();
}

namespace {

// Takes the lock of the library's copy runs (a file beside its catalogue,
// flock'd), waiting while another program holds it: a one-shot --copy-now
// and a running server's own copy never write DEST at the same time. The
// descriptor (the lock goes with it); -1 when no lock file can be made (the
// run goes on without); -2 when `stopped` answered true while waiting.
int take_run_lock(const std::string& path, const std::function<bool()>& stopped) {
  // O_CLOEXEC keeps the rclone children from inheriting the descriptor, which would hold the lock
  // for as long as such a child lived.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool told = false;
  // A blocking flock could not ask `stopped` while it waits, so the lock is tried again every 200
  // ms.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return -1;
    }
    if (stopped()) {
      ::close(fd);
      return -2;
    }
    if (!told) base::log::info("Second copy: waiting for the copy another program is making");
    told = true;
    ::usleep(200 * 1000);
  }
  return fd;
}

}  // namespace

CopyRunEnd run_second_copy(const CopyRunInput& in,
                           const std::function<void(CopyStatus::Phase, const CopyProgress&)>& progress) {
  // The returns before `finish` exists leave the stored run state as it was; those after it go
  // through `finish`, which records the outcome.
  CopyRunEnd end;
  auto tell = [&](CopyStatus::Phase phase, const CopyProgress& p) {
    if (progress) progress(phase, p);
  };
  end.failure = check_dest_before_run(in.dest, &end.detail);
  if (end.failure != CopyFailure::kNone) return end;
  if (!in.catalogue) {
    end.failure = CopyFailure::kNoCatalogue;
    return end;
  }
  store::Catalogue& cat = *in.catalogue;
  auto stopped_now = [&] { return in.stop != nullptr && in.stop->load(); };
  // Held until the function returns, so it covers the walk, the copy and the checks. A value of -1
  // lets the run go on without a lock.
  const base::UniqueFd run_lock(take_run_lock(cat.path() + ".copy-lock", stopped_now));
  if (run_lock.get() == -2) {
    end.failure = CopyFailure::kStopped;
    return end;
  }
  const std::string dest = in.dest.toStdString();
  store::CopyRunState state;
  // A run state that cannot be read is treated like one of another DEST: the copy state starts
  // afresh, and files must be confirmed again.
  if (!cat.copy_run(&state) || state.dest != dest) {
    // What is known of another DEST says nothing of this one.
    cat.reset_copy_state(dest);
    state = store::CopyRunState();
    state.dest = dest;
  }
  // Set the fields of `end` before calling this. Credentials are taken out of the detail before it
  // is stored or returned, and last_verify_ms keeps its earlier value when the run did not
  // complete its checks.
  auto finish = [&]() -> CopyRunEnd {
    end.detail = without_credentials(end.detail);
    const int64_t now = base::clock::wall_ms();
    state.last_copy_ms = now;
    state.copy_ok = end.copied;
    if (end.checked) state.last_verify_ms = now;
    state.verified = end.verified;
    state.unverified = end.unverified;
    state.failure = static_cast<int>(end.failure);
    state.problem = end.detail.toStdString();
    cat.set_copy_run(state);
    return end;
  };
  auto stopped = [&] { return in.stop != nullptr && in.stop->load(); };
  tell(CopyStatus::Phase::kCopying, CopyProgress());

  // The catalogue knows the disk as it is now: new files and edits have
  // their digests before the list is made.
  if (in.media != nullptr) {
    store::WalkReport report;
    store::WalkOptions options;
    options.stop = in.stop;
    options.on_problem = in.problem;
    store::walk_library(cat, *in.media, store::WalkMode::kReconcile, &report, options);
  }
  // A stop can cut the walk short, so the rows are not used after one.
  if (stopped()) {
    end.failure = CopyFailure::kStopped;
    return finish();
  }

  std::vector<store::CatalogueRow> rows;
  std::vector<store::CopyRecord> records;
  if (cat.all_rows(&rows, store::kEveryFolder) != 0 || cat.copy_records(&records) != 0) {
    end.failure = CopyFailure::kNoCatalogue;
    end.detail = QStringLiteral("the catalogue cannot be read");
    return finish();
  }
  const int64_t current = cat.current_folder();
  // The data folder's id leads the key, so that records of different folders stay apart. The
  // values point into `records`, which must stay unchanged while this map is used.
  std::map<QString, const store::CopyRecord*> record_at;
  for (const store::CopyRecord& r : records) {
    store::FileKey k = r.key;
    record_at[QString::number(k.folder) + '/' + dest_path_of(k, current)] = &r;
  }
  // Files of a data folder that is not there now, such as one on an unplugged disk, can still be
  // confirmed at DEST but cannot be sent.
  std::set<int64_t> folders_there;
  for (const store::LibraryFolder& f : cat.folders()) {
    if (QFileInfo(q(f.data_dir)).isDir()) folders_there.insert(f.id);
  }
  const int64_t now = base::clock::wall_ms();
  std::vector<Item> pending;
  std::vector<Item> due;
  std::set<QString> unconfirmed;  // whole files without a confirmed digest, by path at DEST
  for (const store::CatalogueRow& row : rows) {
    // An MD5 in hex has 32 characters; a row without a full digest has nothing to be compared
    // with. Removed files are neither sent nor checked.
    if (row.removed_ms != 0 || row.md5.size() != 32) continue;
    Item item{row, dest_path_of(row.key, current), false};
    auto it = record_at.find(QString::number(row.key.folder) + '/' + item.path);
    const store::CopyRecord* rec = it != record_at.end() ? it->second : nullptr;
    item.known = rec != nullptr && !rec->sent_md5.empty();
    // Both path and digest must match, so a file edited or given another place at DEST since its
    // confirmation is pending again.
    const bool confirmed = rec != nullptr && q(rec->dest_path) == item.path && rec->confirmed_md5 == row.md5;
    if (confirmed) {
      // A period of 0 or less turns repeated checks off; `due` then stays empty, which also keeps
      // the division by the period below from being reached.
      if (in.verify_period_ms > 0 && rec->confirmed_ms < now - in.verify_period_ms) {
        // The copy's checked_ms is borrowed to carry the time of the confirmation to the sort
        // below.
        item.row.checked_ms = rec->confirmed_ms;
        due.push_back(item);
      }
      continue;
    }
    // A damaged file is never sent: DEST keeps its good version.
    if (row.damaged_ms != 0) continue;
    unconfirmed.insert(item.path);
    pending.push_back(item);
  }
  if (!due.empty()) {
    // Oldest confirmations come first, so what the share cuts off are the most recent ones, left
    // for a later run.
    std::sort(due.begin(), due.end(), [](const Item& a, const Item& b) { return a.row.checked_ms < b.row.checked_ms; });
    // With a period of 30 days, 6000 rows give 6000 / 30 + 1 = 201 files, while 600 rows give 21,
    // which is raised to 50.
    const int64_t share =
        std::max<int64_t>(kLeastDueShare, static_cast<int64_t>(rows.size()) * kDayMs / in.verify_period_ms + 1);
    if (static_cast<int64_t>(due.size()) > share) due.resize(static_cast<size_t>(share));
  }

  // The folder and its list go when the function returns. One list file serves each step in turn,
  // which works because each child has ended before the next list is written.
  QTemporaryDir lists;
  if (!lists.isValid()) {
    end.failure = CopyFailure::kOther;
    end.detail = QStringLiteral("no temporary folder for the list of files");
    return finish();
  }
  const QString list_file = lists.filePath(QStringLiteral("files.txt"));
  // The stored record and the set must change together, because the set's size becomes
  // end.unverified.
  auto confirm = [&](const Item& i, int64_t at) {
    cat.record_copy_confirmed(i.row.key, i.path.toStdString(), i.row.md5, at);
    unconfirmed.erase(i.path);
  };

  // Files DEST holds already with their digest are not sent again.
  std::vector<const Item*> to_send;
  if (!pending.empty()) {
    QStringList paths;
    for (const Item& i : pending) paths << i.path;
    HashPass own = hash_at_dest(in, list_file, paths, false, false, nullptr);
    QStringList unknown;
    for (const Item& i : pending) {
      // Only files with neither an answer nor a record of an earlier sending are read back, which
      // finds files that reached DEST some other way. The others go on to the copy without a
      // download.
      if (own.md5.count(i.path) == 0 && !i.known) unknown << i.path;
    }
    HashPass read;
    if (!own.child.stalled && !own.child.stopped && !unknown.isEmpty()) {
      read = hash_at_dest(in, list_file, unknown, true, false, nullptr);
    }
    // Only a stall or a stop ends the run here. Other errors merely leave files without an answer,
    // as when DEST does not hold them yet. A read-back pass that was not run has both flags false.
    for (const ChildRun* c : {&own.child, &read.child}) {
      if (c->stalled || c->stopped) {
        end.failure = failure_of(*c, &end.detail);
        end.unverified = static_cast<qint64>(unconfirmed.size());
        return finish();
      }
    }
    const int64_t at = base::clock::wall_ms();
    for (const Item& i : pending) {
      // A missing answer is an empty string, which cannot equal a digest of 32 characters.
      if (md5_of(own, read, i.path) == q(i.row.md5)) {
        confirm(i, at);
      } else if (folders_there.count(i.row.key.folder) != 0) {
        // A file whose data folder is absent is not added, but it stays in `unconfirmed` and so
        // keeps the run from being verified.
        to_send.push_back(&i);
      }
    }
  }

  // The copy, one data folder at a time.
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHHmmss.zzz"));
  // Each data folder is a source root of its own with its own target, so each needs a separate
  // list and rclone run.
  std::map<int64_t, std::vector<const Item*>> by_folder;
  for (const Item* i : to_send) by_folder[i->row.key.folder].push_back(i);
  for (const auto& [folder, items] : by_folder) {
    QStringList rels;
    for (const Item* i : items) {
      const store::FileKey& k = i->row.key;
      rels << q(k.owner + "/" + k.access + "/" + k.album + "/raw/" + k.name);
    }
    if (!write_list(list_file, rels)) {
      end.failure = CopyFailure::kOther;
      end.detail = QStringLiteral("cannot write the list %1").arg(list_file);
      end.unverified = static_cast<qint64>(unconfirmed.size());
      return finish();
    }
    const QString target = dest_folder_of(in.dest, folder, current);
    // Replaced files of one run share a folder named by its start. For the main target that is
    // .tavri-replaced/STAMP under DEST; for a kept folder with id 7, .tavri-copy/kept/7 is added
    // below it.
    QString backup = dest_join(in.dest, QStringLiteral("%1/%2").arg(QLatin1String(kReplacedFolder), stamp));
    if (target != in.dest)
      backup = dest_join(backup, QStringLiteral("%1/%2").arg(QLatin1String(kKeptFolder)).arg(folder));
    const ChildRun c = run_child(
        copy_arguments(q(cat.data_dir_of(folder)), target, list_file, in.bwlimit, backup,
                       std::max(1, in.stall_ms / 1000)),
        false, in, [&](const CopyProgress& p) { tell(CopyStatus::Phase::kCopying, p); }, nullptr);
    // Folders copied before this one keep their sent records; this folder's files get none, even
    // if some of them arrived.
    if (!c.ok()) {
      end.failure = failure_of(c, &end.detail);
      end.unverified = static_cast<qint64>(unconfirmed.size());
      return finish();
    }
    const int64_t at = base::clock::wall_ms();
    // Sent is not confirmed: these files stay in `unconfirmed` until their digest is read at DEST
    // below.
    for (const Item* i : items) cat.record_copy_sent(i->row.key, i->path.toStdString(), i->row.md5, at);
  }
  end.copied = true;

  // Each file sent, and those due again, compared with its digest at DEST.
  tell(CopyStatus::Phase::kChecking, CopyProgress());
  std::vector<const Item*> to_check(to_send);
  for (const Item& i : due) to_check.push_back(&i);
  std::vector<const Item*> dest_differs;
  std::vector<const Item*> local_damaged;
  bool by_hash = true;
  if (!to_check.empty()) {
    QStringList paths;
    for (const Item* i : to_check) paths << i->path;
    HashPass own = hash_at_dest(in, list_file, paths, false, true, nullptr);
    // Other failures are not final here, as the files left without an answer get a second pass
    // that reads them back.
    if (own.child.stalled || own.child.stopped) {
      end.failure = failure_of(own.child, &end.detail);
      end.unverified = static_cast<qint64>(unconfirmed.size());
      return finish();
    }
    QStringList unanswered;
    for (const QString& p : paths) {
      if (own.md5.count(p) == 0) unanswered << p;
    }
    HashPass read;
    if (!unanswered.isEmpty()) {
      // One file without DEST's own hash is enough for the run to count as not checked by hash
      // alone.
      by_hash = false;
      read = hash_at_dest(in, list_file, unanswered, true, true, nullptr);
      const QStringList errors = real_errors(read.child);
      // A read-back that failed only with the lines real_errors drops does not end the run; a file
      // still without an answer then compares as different below.
      if (!read.child.ok() && (read.child.stalled || read.child.stopped || !read.child.started || !errors.isEmpty())) {
        // Classified from a copy with only the real errors, so that lines about hash support do
        // not decide the reported cause.
        ChildRun c = read.child;
        c.errors = errors;
        end.failure = failure_of(c, &end.detail);
        end.unverified = static_cast<qint64>(unconfirmed.size());
        return finish();
      }
    }
    const int64_t at = base::clock::wall_ms();
    for (const Item* i : to_check) {
      if (md5_of(own, read, i->path) == q(i->row.md5)) {
        confirm(*i, at);
        continue;
      }
      // Which side is wrong: the local file read again under the same facts.
      const std::string local = cat.path_of(i->row.key);
      store::FileFacts facts;
      std::string md5;
      // The local side is blamed only if the file reads through, its facts are still those of the
      // row and its bytes give another digest. An edit since the walk changes the facts and so is
      // not taken for damage.
      if (i->row.damaged_ms == 0 && !local.empty() &&
          store::digest_stored_file(local, &facts, &md5, nullptr, in.stop) == 0 &&
          store::facts_change(i->row.facts, facts) == store::FactsChange::kSame && md5 != i->row.md5) {
        cat.mark_damaged(i->row.key, at);
        if (in.problem) {
          store::Problem p;
          p.kind = store::Problem::Kind::kDamaged;
          p.key = i->row.key;
          p.since_ms = at;
          if (i->row.key.folder != current) p.kept_folder = cat.data_dir_of(i->row.key.folder);
          in.problem(p);
        }
        // Damage found on this computer is reported by itself and not counted among the unverified
        // files.
        unconfirmed.erase(i->path);
        local_damaged.push_back(i);
        continue;
      }
      cat.record_copy_differs(i->row.key, i->path.toStdString(), at);
      // A due file was confirmed before and so is not in the set yet; a file just sent already is,
      // and the insert changes nothing.
      unconfirmed.insert(i->path);
      dest_differs.push_back(i);
    }
  }
  cat.flush();
  end.checked = true;
  end.by_hash = by_hash;
  end.unverified = static_cast<qint64>(unconfirmed.size());
  // A difference at DEST takes the detail and sets a failure; local damage is named only when
  // there is no such difference, and sets none.
  if (!dest_differs.empty()) {
    end.failure = CopyFailure::kDiffers;
    end.detail = QStringLiteral("DEST differs from the catalogue's digest: %1; sent again at the next copy")
                     .arg(names_of(dest_differs));
  } else if (!local_damaged.empty()) {
    end.detail = QStringLiteral("damaged on this computer, not sent: %1").arg(names_of(local_damaged));
  }
  end.verified = end.failure == CopyFailure::kNone && end.unverified == 0;
  return finish();
}

}  // namespace tavri::host
