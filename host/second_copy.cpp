/*
 * Keeps a second copy of the library in a folder or on an rclone remote: it builds rclone's
 * arguments, reads its output and schedules the runs. requestRun asks the gate about the
 * destination and starts one worker thread, whose progress and end come back as queued calls, so
 * that status_ is changed on the object's own thread. end_run joins the worker and turns its
 * result into the status; conclude then arms a retry, tells the receivers and starts a run asked
 * for meanwhile. Once stop has been called, requestRun does nothing.
 */
#include "host/second_copy.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

#include "base/fs.h"
#include "host/backup_activity.h"
#include "host/config.h"
#include "host/second_copy_run.h"
#include "store/catalogue.h"

namespace tavri::host {

namespace {

const char kProgram[] = "rclone";
const char kReplacedFolder[] = ".tavri-replaced";
const char kKeptFolder[] = ".tavri-copy/kept";

bool contains_any(const QString& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (text.contains(QLatin1String(n), Qt::CaseInsensitive)) return true;
  }
  return false;
}

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The canonical form of a folder that exists, else its cleaned absolute path.
QString canonical_folder(const QString& path) {
  // canonicalFilePath is empty for a path that does not exist. For one that does, it resolves
  // symbolic links, so that dest_problem compares the real places of the two folders.
  const QString c = QFileInfo(path).canonicalFilePath();
  return c.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : c;
}

}  // namespace

// `stall_s` matters for kStalled alone. The switch has no default, and the return after it covers
// a value outside the enum, which take_up_state could bring in from a stored number.
QString copy_failure_text(CopyFailure failure, int stall_s) {
  switch (failure) {
    case CopyFailure::kNone:
      return QString();
    case CopyFailure::kNotInstalled:
      return QStringLiteral("rclone is not installed");
    case CopyFailure::kUnreachable:
      return QStringLiteral("DEST unreachable");
    case CopyFailure::kAuthentication:
      return QStringLiteral("authentication failed");
    case CopyFailure::kFull:
      return QStringLiteral("DEST full");
    case CopyFailure::kUnknownRemote:
      return QStringLiteral("the rclone remote is not configured");
    case CopyFailure::kDiffers:
      return QStringLiteral("files on DEST are missing or differ");
    case CopyFailure::kDestMissing:
      return QStringLiteral("DEST is not there");
    case CopyFailure::kDestOther:
      return QStringLiteral("DEST belongs to another library");
    case CopyFailure::kStopped:
      return QStringLiteral("stopped");
    case CopyFailure::kOther:
      return QStringLiteral("rclone failed");
    case CopyFailure::kStalled:
      return QStringLiteral("DEST stalled: no data for %1 s").arg(stall_s);
    case CopyFailure::kNoCatalogue:
      return QStringLiteral("no catalogue is open, so nothing is known to copy");
  }
  return QString();
}

// The first group with a match decides, without regard to case: "write x: no space left on device"
// is kFull. A text that matches no group is kOther, so an unfamiliar message still counts as a
// failure; only blank text is kNone.
CopyFailure classify_rclone_error(const QString& text) {
  if (text.trimmed().isEmpty()) return CopyFailure::kNone;
  // Most specific first: a full disk's message may also name a failed write.
  if (contains_any(text, {"no space left", "too big for remaining disk space", "insufficient storage", "quota exceeded",
                          "quotaexceeded", "storage quota", "disk quota"})) {
    return CopyFailure::kFull;
  }
  if (contains_any(text, {"401 unauthorized", "unauthorized", "authentication failed", "unable to authenticate",
                          "permission denied (publickey", "invalid_grant", "invalidaccesskeyid",
                          "signaturedoesnotmatch", "bad credentials", "login failed"})) {
    return CopyFailure::kAuthentication;
  }
  if (contains_any(text, {"didn't find section in config file", "not found in config file"})) {
    return CopyFailure::kUnknownRemote;
  }
  if (contains_any(text, {"connection refused", "no such host", "network is unreachable", "no route to host",
                          "i/o timeout", "connection reset", "dial tcp", "couldn't connect", "tls handshake timeout",
                          "directory not found", "context deadline exceeded", "unexpected eof", "broken pipe",
                          "use of closed network connection", "server closed", "connection lost"})) {
    return CopyFailure::kUnreachable;
  }
  return CopyFailure::kOther;
}

QString without_credentials(const QString& text) {
  static const QRegularExpression userinfo(QStringLiteral("://[^/@\\s\"]+@"));
  QString out = text;
  return out.replace(userinfo, QStringLiteral("://"));
}

// "nas:photos" is a remote and gives "nas:", with its colon, as list_remotes returns the names. A
// slash before the colon, as in "a/b:c", or a colon in first place makes it no remote.
bool dest_is_remote(const QString& dest, QString* remote) {
  if (dest.startsWith('/')) return false;
  const int colon = dest.indexOf(':');
  if (colon <= 0) return false;
  const QString name = dest.left(colon);
  if (name.contains('/')) return false;
  if (remote != nullptr) *remote = name + ':';
  return true;
}

// Answers an empty string when `dest` can be used, else the reason why not. A remote is only
// looked up by name among `remotes`; nothing is contacted, so an unreachable one passes here and
// shows up when a run fails.
QString dest_problem(const QString& dest, const QStringList& remotes, const QString& data_folder) {
  if (dest.isEmpty()) return QStringLiteral("no destination given");
  QString remote;
  if (dest_is_remote(dest, &remote)) {
    if (!remotes.contains(remote)) {
      return QStringLiteral("%1 is not one of your rclone remotes (see rclone listremotes; add it with rclone config)")
          .arg(remote);
    }
    return QString();
  }
  if (!dest.startsWith('/')) return QStringLiteral("the destination must be an absolute folder or REMOTE:PATH");
  if (!QFileInfo(dest).isDir()) return QStringLiteral("the folder %1 does not exist").arg(dest);
  const QString d = canonical_folder(dest);
  const QString data = canonical_folder(data_folder);
  // Neither folder may lie within the other: a destination inside the data folder would put the
  // copies among the files being copied, and one around it could let copied paths fall on the
  // library itself.
  if (base::fs::is_within(d.toStdString(), data.toStdString()))
    return QStringLiteral("the folder %1 is inside the data folder %2").arg(dest, data_folder);
  if (base::fs::is_within(data.toStdString(), d.toStdString()))
    return QStringLiteral("the folder %1 holds the data folder %2").arg(dest, data_folder);
  return QString();
}

// Accepts "4M", "1.5m", "10M:1M" and "off", and refuses "4MB" or "4 M". Empty is valid and means
// no limit, as copy_arguments then leaves the option out.
bool bwlimit_is_valid(const QString& bwlimit) {
  static const QRegularExpression form(
      QStringLiteral("^(off|[0-9]+(\\.[0-9]+)?[BKMGTP]?(:[0-9]+(\\.[0-9]+)?[BKMGTP]?)?)$"),
      QRegularExpression::CaseInsensitiveOption);
  return bwlimit.isEmpty() || form.match(bwlimit).hasMatch();
}

QString dest_join(const QString& dest, const QString& rel) {
  // After "nas:" no slash is added: "nas:a" is relative to the remote's starting folder, while
  // "nas:/a" may name another place.
  if (dest.endsWith('/') || dest.endsWith(':')) return dest + rel;
  return dest + '/' + rel;
}

// A file of the current data folder, or with folder 0, lies at its plain path. One of an earlier
// folder goes below the kept folder under that folder's number: with folder 3 and current folder 5
// the path starts ".tavri-copy/kept/3/". Equal names from two data folders thus do not overwrite
// each other.
QString dest_path_of(const store::FileKey& key, int64_t current_folder) {
  QString rel = QString::fromStdString(key.owner + "/" + key.access + "/" + key.album + "/raw/" + key.name);
  if (key.folder != 0 && key.folder != current_folder) {
    // `rel` is put in last, so that a "%1" in a file name is not taken for a placeholder.
    rel = QStringLiteral("%1/%2/%3").arg(QLatin1String(kKeptFolder)).arg(key.folder).arg(rel);
  }
  return rel;
}

// Must agree with dest_path_of: this folder joined with a file's plain path has to give the same
// place as `dest` joined with dest_path_of.
QString dest_folder_of(const QString& dest, int64_t folder, int64_t current_folder) {
  if (folder == 0 || folder == current_folder) return dest;
  return dest_join(dest, QStringLiteral("%1/%2").arg(QLatin1String(kKeptFolder)).arg(folder));
}

// The connection gets at most 30 s, the data as long as `stall_s`: 120 gives "30s" and "120s".
// Both are at least 1 s, because rclone takes a timeout of 0 as no timeout at all.
QStringList timeout_arguments(int stall_s) {
  const QString io = QStringLiteral("%1s").arg(std::max(1, stall_s));
  const QString connect = QStringLiteral("%1s").arg(std::max(1, std::min(stall_s, 30)));
  return {QStringLiteral("--contimeout"),        connect,
          QStringLiteral("--timeout"),           io,
          QStringLiteral("--low-level-retries"), QStringLiteral("3")};
}

QStringList copy_arguments(const QString& source, const QString& dest, const QString& list_file, const QString& bwlimit,
                           const QString& backup_dir, int stall_s) {
  // The raw list is read literally, so a name that starts with "#" or has spaces at its ends is
  // kept as it is. With --ignore-times every listed file is sent, even when size and time match at
  // the destination: the list alone decides what is copied.
  QStringList args{QStringLiteral("copy"),          source, dest, QStringLiteral("--files-from-raw"), list_file,
                   QStringLiteral("--ignore-times")};
  // A file that the copy would overwrite is moved here instead of being lost.
  args << QStringLiteral("--backup-dir") << backup_dir;
  // Symbolic links below the data folder are never followed (nothing there
  // is reached through one) and not reported one by one.
  args << QStringLiteral("--skip-links");
  args << timeout_arguments(stall_s);
  // Statistics are logged at NOTICE, which rclone shows without -v; parse_rclone_line reads them
  // from the "stats" object of these JSON lines.
  args << QStringLiteral("--use-json-log") << QStringLiteral("--stats") << QStringLiteral("2s")
       << QStringLiteral("--stats-log-level") << QStringLiteral("NOTICE");
  if (!bwlimit.isEmpty()) args << QStringLiteral("--bwlimit") << bwlimit;
  return args;
}

// With `download`, rclone reads the files back and computes the sums itself, which also works on a
// remote that offers no MD5 of its own. The sums are in the form parse_md5sum_line reads.
QStringList hash_arguments(const QString& dest, const QString& list_file, bool download, int stall_s) {
  QStringList args{QStringLiteral("md5sum"), dest, QStringLiteral("--files-from-raw"), list_file};
  if (download) args << QStringLiteral("--download");
  args << timeout_arguments(stall_s);
  args << QStringLiteral("--use-json-log") << QStringLiteral("--stats") << QStringLiteral("2s")
       << QStringLiteral("--stats-log-level") << QStringLiteral("NOTICE");
  return args;
}

// Expects 32 lowercase hex digits, two spaces and the path. The shortest line is 35 bytes (32 + 2
// + 1), so the path is never empty. A line with anything else in the digest's place is refused and
// leaves the outputs untouched.
bool parse_md5sum_line(const QByteArray& line, QString* md5, QString* path) {
  QByteArray l = line;
  if (l.endsWith('\n')) l.chop(1);
  if (l.size() < 35 || l.at(32) != ' ' || l.at(33) != ' ') return false;
  for (int i = 0; i < 32; ++i) {
    const char c = l.at(i);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (md5 != nullptr) *md5 = QString::fromLatin1(l.left(32));
  // The path is not trimmed, as spaces at its ends belong to the file name.
  if (path != nullptr) *path = QString::fromUtf8(l.mid(34));
  return true;
}

// Nothing to copy counts as done, which also avoids dividing by zero. The result is rounded down,
// so 1999 of 2000 bytes is 99, and capped at 100 in case more bytes were sent than the total
// foresaw.
int CopyProgress::percent() const {
  if (total_bytes <= 0) return 100;
  return static_cast<int>(std::min<qint64>(100, bytes * 100 / total_bytes));
}

RcloneLine parse_rclone_line(const QByteArray& line) {
  RcloneLine out;
  const QByteArray trimmed = line.trimmed();
  // A line that starts with a brace but does not parse falls through to the plain forms below, so
  // its text is still reported.
  if (trimmed.startsWith('{')) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(trimmed, &err);
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
      const QJsonObject o = doc.object();
      out.level = o.value(QStringLiteral("level")).toString();
      out.msg = o.value(QStringLiteral("msg")).toString().trimmed();
      const QString object = o.value(QStringLiteral("object")).toString();
      // The file's name is put in front for errors only, so that the message says which file
      // failed.
      if (!object.isEmpty() && out.level == QLatin1String("error")) out.msg = object + QStringLiteral(": ") + out.msg;
      const QJsonValue stats = o.value(QStringLiteral("stats"));
      if (stats.isObject()) {
        const QJsonObject s = stats.toObject();
        out.has_stats = true;
        // JSON numbers arrive as doubles, exact up to 2^53; a missing field reads as 0.
        out.stats.bytes = static_cast<qint64>(s.value(QStringLiteral("bytes")).toDouble());
        out.stats.total_bytes = static_cast<qint64>(s.value(QStringLiteral("totalBytes")).toDouble());
        out.stats.files = static_cast<qint64>(s.value(QStringLiteral("transfers")).toDouble());
        out.stats.total_files = static_cast<qint64>(s.value(QStringLiteral("totalTransfers")).toDouble());
        out.stats.speed = static_cast<qint64>(s.value(QStringLiteral("speed")).toDouble());
        out.last_error = s.value(QStringLiteral("lastError")).toString();
      }
      return out;
    }
  }
  // The plain form of rclone's last words before it exits:
  // "2026/01/02 10:11:12 Failed to copy: …" or "… NOTICE: …".
  static const QRegularExpression plain(QStringLiteral(
      "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d(?:\\.\\d+)? (?:(ERROR|NOTICE|INFO|DEBUG) ?: ?)?(.*)$"));
  const QString text = QString::fromUtf8(trimmed);
  const QRegularExpressionMatch m = plain.match(text);
  if (m.hasMatch()) {
    // Without a level word, as in "Failed to copy: ...", the line counts as an error. A level that
    // is given is lowered, so "NOTICE" compares like the "notice" of the JSON lines.
    out.level = m.captured(1).isEmpty() ? QStringLiteral("error") : m.captured(1).toLower();
    out.msg = m.captured(2).trimmed();
  } else {
    // Output in no known form is kept whole as an error rather than dropped.
    out.level = QStringLiteral("error");
    out.msg = text;
  }
  return out;
}

// The order of the tests decides what is shown: a run under way hides the last failure, and a
// failure hides an earlier verified or copied state.
QString copy_status_text(const CopyStatus& st) {
  if (st.dest.isEmpty()) return QStringLiteral("Second copy: not set");
  switch (st.phase) {
    case CopyStatus::Phase::kCopying: {
      const CopyProgress& p = st.progress;
      if (p.total_files == 0 && p.total_bytes == 0) return QStringLiteral("Second copy: copying to %1").arg(st.dest);
      // rclone counts a file among the files once it is done; before, only
      // its bytes show.
      const QString files =
          p.total_files > 0 ? QStringLiteral(", %1 of %2 files").arg(p.files).arg(p.total_files) : QString();
      return QStringLiteral("Second copy: copying to %1%2, %3 of %4 (%5%), %6/s")
          .arg(st.dest, files, format_size(p.bytes), format_size(p.total_bytes))
          .arg(p.percent())
          .arg(format_size(p.speed));
    }
    case CopyStatus::Phase::kChecking:
      return QStringLiteral("Second copy: checking %1").arg(st.dest);
    case CopyStatus::Phase::kIdle:
      break;
  }
  if (st.failure != CopyFailure::kNone) {
    // For a refused destination the detail is shown as the whole message, without the "Second copy
    // failed" frame.
    const bool refused = st.failure == CopyFailure::kDestMissing || st.failure == CopyFailure::kDestOther;
    QString text =
        refused ? st.detail : QStringLiteral("Second copy failed: %1").arg(copy_failure_text(st.failure, st.stall_s));
    if (!st.detail.isEmpty() && !refused) text += QStringLiteral(" (%1)").arg(st.detail);
    if (st.next_retry.isValid()) text += QStringLiteral("; next try at %1").arg(st.next_retry.toString("HH:mm"));
    return text;
  }
  if (st.verified && st.last_check.isValid()) {
    return QStringLiteral("Second copy: up to date, verified (%1)").arg(st.last_check.toString("HH:mm"));
  }
  if (st.last_copy.isValid() && st.unverified > 0) {
    return QStringLiteral("Second copy: copied to %1 (%2), %3 files not verified yet")
        .arg(st.dest, st.last_copy.toString("HH:mm"))
        .arg(st.unverified);
  }
  return QStringLiteral("Second copy: to %1, not run yet").arg(st.dest);
}

SecondCopy::SecondCopy(Config& config, QObject* parent) : QObject(parent), config_(config) {
  retry_ = new QTimer(this);
  retry_->setSingleShot(true);
  connect(retry_, &QTimer::timeout, this, &SecondCopy::requestRun);
  verify_timer_ = new QTimer(this);
  verify_timer_->setInterval(kVerifyRunMs);
  // A tick during a run is dropped, not remembered in again_; the next tick comes round anyway.
  // The timer itself is started by the first requestRun that has a destination.
  connect(verify_timer_, &QTimer::timeout, this, [this] {
    if (!running()) requestRun();
  });
  status_.dest = QString::fromStdString(config_.copy_to());
}

// The worker uses this object, and destroying a std::thread that is still joinable ends the
// program, so the run has to be joined first.
SecondCopy::~SecondCopy() { stop(3000); }

// Blocks the caller for up to about 20 seconds. `installed` tells only whether rclone could be
// started: if it then hangs, the list is empty but `installed` stays true.
QStringList SecondCopy::list_remotes(bool* installed) {
  QProcess p;
  // With no standard input, an rclone that asks for a password reads end of file instead of
  // waiting at the terminal.
  p.setStandardInputFile(QProcess::nullDevice());
  p.start(QString::fromLatin1(kProgram), {QStringLiteral("listremotes")});
  const bool started = p.waitForStarted(10000);
  if (installed != nullptr) *installed = started;
  if (!started) return {};
  if (!p.waitForFinished(10000)) {
    p.kill();
    p.waitForFinished(1000);
    return {};
  }
  QStringList out;
  for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
    const QString name = line.trimmed();
    if (name.endsWith(':')) out << name;
  }
  return out;
}

// "none" clears a value. Everything is checked before set_copy, so a refused setting leaves the
// configuration as it was. Without a destination rclone is not asked for, which lets the copy be
// turned off on a machine that lacks it.
int SecondCopy::configure(Config& config, const QString& dest, const QString& bwlimit, QString* error) {
  const QString d = dest == QLatin1String("none") ? QString() : dest;
  const QString limit = bwlimit == QLatin1String("none") ? QString() : bwlimit;
  if (!bwlimit_is_valid(limit)) {
    if (error != nullptr)
      *error = QStringLiteral("%1 is not a bandwidth limit (e.g. 4M, 512k, 10M:1M, off)").arg(limit);
    return -1;
  }
  if (!d.isEmpty()) {
    bool installed = false;
    const QStringList remotes = list_remotes(&installed);
    if (!installed) {
      if (error != nullptr) *error = copy_failure_text(CopyFailure::kNotInstalled);
      return -1;
    }
    const QString why = dest_problem(d, remotes, QString::fromStdString(config.data_folder()));
    if (!why.isEmpty()) {
      if (error != nullptr) *error = why;
      return -1;
    }
  }
  if (config.set_copy(d.toStdString(), limit.toStdString()) != 0) {
    if (error != nullptr) *error = QStringLiteral("cfg.txt cannot be written");
    return -1;
  }
  return 0;
}

bool SecondCopy::configured() const { return !config_.copy_to().empty(); }

// Brings back the outcome of the last run from the catalogue, so that the status after a restart
// does not say "not run yet".
void SecondCopy::take_up_state() {
  status_.dest = QString::fromStdString(config_.copy_to());
  std::shared_ptr<store::Catalogue> cat = library_.catalogue ? library_.catalogue() : nullptr;
  store::CopyRunState state;
  // copy_run has to fill `state` before its destination is compared. A record for another
  // destination is ignored, otherwise a newly set one would show as verified.
  if (!cat || status_.dest.isEmpty() || !cat->copy_run(&state) || q(state.dest) != status_.dest ||
      state.last_copy_ms == 0) {
    return;
  }
  status_.last_copy = QDateTime::fromMSecsSinceEpoch(state.last_copy_ms);
  status_.copy_ok = state.copy_ok;
  status_.last_check = state.last_verify_ms > 0 ? QDateTime::fromMSecsSinceEpoch(state.last_verify_ms) : QDateTime();
  status_.verified = state.verified;
  status_.unverified = state.unverified;
  status_.failure = static_cast<CopyFailure>(state.failure);
  status_.detail = q(state.problem);
  status_.stall_s = stall_ms_ / 1000;
  emit statusChanged();
}

// Starts a run, or notes that one is wanted. Belongs on this object's thread, like the timers that
// call it, since it changes status_ without a lock.
void SecondCopy::requestRun() {
  if (stopped_) return;
  if (running()) {
    // Several requests during one run merge into a single further run, started by conclude.
    again_ = true;
    return;
  }
  // Read again for each run, so that a destination changed in the configuration takes effect with
  // the next one.
  status_.dest = QString::fromStdString(config_.copy_to());
  if (status_.dest.isEmpty()) {
    emit statusChanged();
    return;
  }
  // This run takes the place of a retry that was still waiting.
  retry_->stop();
  if (!verify_timer_->isActive()) verify_timer_->start();
  status_.next_retry = QDateTime();
  // DEST's identity first: a DEST this library marked that shows no
  // marker (a disk not mounted), or another library's, takes nothing.
  CopyFailure refusal = CopyFailure::kNone;
  QString refused;
  if (gate_ != nullptr && !gate_->admit(status_.dest, &refusal, &refused)) {
    const QDateTime now = QDateTime::currentDateTime();
    status_.phase = CopyStatus::Phase::kIdle;
    status_.last_copy = now;
    status_.copy_ok = false;
    status_.verified = false;
    status_.failure = refusal;
    status_.detail = without_credentials(refused);
    // A refusal goes the way of a failed run: it is retried after a delay, so a disk mounted later
    // is picked up without anyone asking.
    conclude(false, refusal, now);
    return;
  }
  status_.phase = CopyStatus::Phase::kCopying;
  status_.progress = CopyProgress();
  status_.stall_s = stall_ms_ / 1000;
  emit statusChanged();

  CopyRunInput in;
  in.dest = status_.dest;
  in.bwlimit = QString::fromStdString(config_.copy_bwlimit());
  in.catalogue = library_.catalogue ? library_.catalogue() : nullptr;
  in.media = library_.media;
  in.problem = library_.problem;
  in.stall_ms = stall_ms_;
  in.verify_period_ms = verify_period_ms_;
  // The run watches this member through the pointer, so the object must outlive the worker. It is
  // cleared before the thread starts; clearing it later could undo a stop.
  in.stop = &stop_run_;
  stop_run_ = false;
  // Marks a run whose end is still to be handled. end_run can be reached both from the worker's
  // queued call and from stop; whichever comes first clears the flag and the other returns.
  run_open_ = true;
  // Shared by the worker and this object. The worker fills it before it posts end_run, and end_run
  // reads it after the join, so it needs no lock.
  std::shared_ptr<CopyRunEnd> result = std::make_shared<CopyRunEnd>();
  result_ = result;
  worker_ = std::thread([this, in, result] {
    // Called on the worker's thread: phase and progress are copied into a queued call instead of
    // being written to status_ from here.
    const CopyRunEnd end = run_second_copy(in, [this](CopyStatus::Phase phase, const CopyProgress& p) {
      QMetaObject::invokeMethod(
          this,
          [this, phase, p] {
            status_.phase = phase;
            status_.progress = p;
            emit statusChanged();
          },
          Qt::QueuedConnection);
    });
    *result = end;
    QMetaObject::invokeMethod(
        this, [this] { end_run(); }, Qt::QueuedConnection);
  });
}

void SecondCopy::end_run() {
  if (!run_open_) return;
  run_open_ = false;
  // On the queued path the wait is short, as posting this call was the worker's last step.
  if (worker_.joinable()) worker_.join();
  const CopyRunEnd end = *result_;
  const QDateTime now = QDateTime::currentDateTime();
  // Stopping a run can make it fail in various ways; after stop they all read as "stopped". A run
  // that ended without failure keeps its result.
  const CopyFailure failure = stopped_ && end.failure != CopyFailure::kNone ? CopyFailure::kStopped : end.failure;
  status_.phase = CopyStatus::Phase::kIdle;
  status_.progress = CopyProgress();
  status_.last_copy = now;
  status_.copy_ok = end.copied;
  // When nothing was checked, the time of the previous check stays.
  if (end.checked) {
    status_.last_check = now;
    status_.by_hash = end.by_hash;
  }
  status_.verified = end.verified;
  status_.unverified = end.unverified;
  status_.failure = failure;
  status_.detail = without_credentials(end.detail);
  // Success means verified, not merely copied; the gate hears of the destination only in that
  // case.
  const bool ok = end.verified;
  if (ok && gate_ != nullptr) gate_->verified(status_.dest);
  conclude(ok, failure, now);
}

// Common end of a finished and a refused run. A run that is not verified but reports no failure
// neither arms a retry nor resets the count.
void SecondCopy::conclude(bool ok, CopyFailure failure, const QDateTime& now) {
  if (ok) {
    failures_ = 0;
    status_.next_retry = QDateTime();
  } else if (failure != CopyFailure::kNone && retries_ && !stopped_ && !delays_.isEmpty()) {
    // The last delay repeats once the list is used up: with delays of 1 and 5 minutes the first
    // failure waits 1 minute, the second and all later ones 5. A verified run starts the list
    // again.
    const int delay = delays_.at(std::min(failures_, static_cast<int>(delays_.size()) - 1));
    ++failures_;
    retry_->start(delay);
    status_.next_retry = now.addMSecs(delay);
  }
  emit statusChanged();
  emit runFinished(ok);
  if (again_ && !stopped_) {
    again_ = false;
    // From the event loop, so that a receiver of runFinished sees this run's
    // end before the next one begins.
    QTimer::singleShot(0, this, &SecondCopy::requestRun);
  }
}

void SecondCopy::stop(int wait_ms) {
  (void)wait_ms;
  // Set before end_run is called below, so that conclude neither arms a retry nor starts another
  // run.
  stopped_ = true;
  again_ = false;
  retry_->stop();
  verify_timer_->stop();
  stop_run_ = true;
  // Waits until the run has ended. The worker's calls to this thread are queued and do not wait
  // for an answer, so the join cannot deadlock on them.
  if (worker_.joinable()) worker_.join();
  // The queued end_run may not be delivered any more, so the end is handled here; receivers get
  // runFinished before stop returns.
  end_run();
}

}  // namespace tavri::host
