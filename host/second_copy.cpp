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

namespace tavri::host {

namespace {

const char kProgram[] = "rclone";
const char kReplacedFolder[] = ".tavri-replaced";

bool contains_any(const QString& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (text.contains(QLatin1String(n), Qt::CaseInsensitive)) return true;
  }
  return false;
}

// The canonical form of a folder that exists, else its cleaned absolute path.
QString canonical_folder(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return c.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : c;
}

}  // namespace

QString copy_failure_text(CopyFailure failure) {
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
  }
  return QString();
}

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

bool dest_is_remote(const QString& dest, QString* remote) {
  if (dest.startsWith('/')) return false;
  const int colon = dest.indexOf(':');
  if (colon <= 0) return false;
  const QString name = dest.left(colon);
  if (name.contains('/')) return false;
  if (remote != nullptr) *remote = name + ':';
  return true;
}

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
  if (base::fs::is_within(d.toStdString(), data.toStdString()))
    return QStringLiteral("the folder %1 is inside the data folder %2").arg(dest, data_folder);
  if (base::fs::is_within(data.toStdString(), d.toStdString()))
    return QStringLiteral("the folder %1 holds the data folder %2").arg(dest, data_folder);
  return QString();
}

bool bwlimit_is_valid(const QString& bwlimit) {
  static const QRegularExpression form(
      QStringLiteral("^(off|[0-9]+(\\.[0-9]+)?[BKMGTP]?(:[0-9]+(\\.[0-9]+)?[BKMGTP]?)?)$"),
      QRegularExpression::CaseInsensitiveOption);
  return bwlimit.isEmpty() || form.match(bwlimit).hasMatch();
}

QString dest_join(const QString& dest, const QString& rel) {
  if (dest.endsWith('/') || dest.endsWith(':')) return dest + rel;
  return dest + '/' + rel;
}

QStringList copy_filter_arguments() {
  // Rules are tried in order; the first that matches a path decides. Paths
  // are relative to the data folder: USER/ACCESS/ALBUM/raw/NAME.
  return {QStringLiteral("--filter"), QStringLiteral("- /%1/**").arg(kReplacedFolder),
          QStringLiteral("--filter"), QStringLiteral("- .upload-*"),
          QStringLiteral("--filter"), QStringLiteral("- .thumb-*"),
          QStringLiteral("--filter"), QStringLiteral("+ /*/*/*/raw/**"),
          QStringLiteral("--filter"), QStringLiteral("- **")};
}

QStringList copy_arguments(const QString& data_folder, const QString& dest, const QString& bwlimit,
                           const QString& stamp) {
  QStringList args{QStringLiteral("copy"), data_folder, dest};
  args << copy_filter_arguments();
  args << QStringLiteral("--backup-dir") << dest_join(dest, QStringLiteral("%1/%2").arg(kReplacedFolder, stamp));
  // Symbolic links below the data folder are never followed (nothing there
  // is reached through one) and not reported one by one.
  args << QStringLiteral("--skip-links");
  args << QStringLiteral("--use-json-log") << QStringLiteral("--stats") << QStringLiteral("2s")
       << QStringLiteral("--stats-log-level") << QStringLiteral("NOTICE");
  if (!bwlimit.isEmpty()) args << QStringLiteral("--bwlimit") << bwlimit;
  return args;
}

QStringList check_arguments(const QString& data_folder, const QString& dest) {
  QStringList args{QStringLiteral("check"), data_folder, dest, QStringLiteral("--one-way")};
  args << copy_filter_arguments();
  args << QStringLiteral("--skip-links") << QStringLiteral("--use-json-log");
  return args;
}

int CopyProgress::percent() const {
  if (total_bytes <= 0) return 100;
  return static_cast<int>(std::min<qint64>(100, bytes * 100 / total_bytes));
}

RcloneLine parse_rclone_line(const QByteArray& line) {
  RcloneLine out;
  const QByteArray trimmed = line.trimmed();
  if (trimmed.startsWith('{')) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(trimmed, &err);
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
      const QJsonObject o = doc.object();
      out.level = o.value(QStringLiteral("level")).toString();
      out.msg = o.value(QStringLiteral("msg")).toString().trimmed();
      const QString object = o.value(QStringLiteral("object")).toString();
      if (!object.isEmpty() && out.level == QLatin1String("error")) out.msg = object + QStringLiteral(": ") + out.msg;
      const QJsonValue stats = o.value(QStringLiteral("stats"));
      if (stats.isObject()) {
        const QJsonObject s = stats.toObject();
        out.has_stats = true;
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
    out.level = m.captured(1).isEmpty() ? QStringLiteral("error") : m.captured(1).toLower();
    out.msg = m.captured(2).trimmed();
  } else {
    out.level = QStringLiteral("error");
    out.msg = text;
  }
  return out;
}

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
    const bool refused = st.failure == CopyFailure::kDestMissing || st.failure == CopyFailure::kDestOther;
    QString text = refused ? st.detail : QStringLiteral("Second copy failed: %1").arg(copy_failure_text(st.failure));
    if (!st.detail.isEmpty() && !refused) text += QStringLiteral(" (%1)").arg(st.detail);
    if (st.next_retry.isValid()) text += QStringLiteral("; next try at %1").arg(st.next_retry.toString("HH:mm"));
    return text;
  }
  if (st.verified && st.last_check.isValid()) {
    return QStringLiteral("Second copy: up to date, verified (%1)").arg(st.last_check.toString("HH:mm"));
  }
  return QStringLiteral("Second copy: to %1, not run yet").arg(st.dest);
}

SecondCopy::SecondCopy(Config& config, QObject* parent) : QObject(parent), config_(config) {
  retry_ = new QTimer(this);
  retry_->setSingleShot(true);
  connect(retry_, &QTimer::timeout, this, &SecondCopy::requestRun);
  status_.dest = QString::fromStdString(config_.copy_to());
}

SecondCopy::~SecondCopy() { stop(3000); }

QStringList SecondCopy::list_remotes(bool* installed) {
  QProcess p;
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

void SecondCopy::requestRun() {
  if (stopped_) return;
  if (process_ != nullptr) {
    again_ = true;
    return;
  }
  status_.dest = QString::fromStdString(config_.copy_to());
  if (status_.dest.isEmpty()) {
    emit statusChanged();
    return;
  }
  retry_->stop();
  status_.next_retry = QDateTime();
  run_data_ = QString::fromStdString(config_.data_folder());
  run_dest_ = status_.dest;
  CopyFailure refusal = CopyFailure::kNone;
  QString refused;
  if (gate_ != nullptr && !gate_->admit(run_dest_, &refusal, &refused)) {
    status_.last_copy = QDateTime::currentDateTime();
    status_.copy_ok = false;
    fail(refusal, refused);
    end_run(false);
    return;
  }
  // A folder DEST that is gone (a disk not mounted) must not be made anew by
  // rclone on the disk below its mount point.
  if (!dest_is_remote(run_dest_) && !QFileInfo(run_dest_).isDir()) {
    status_.last_copy = QDateTime::currentDateTime();
    status_.copy_ok = false;
    fail(CopyFailure::kUnreachable, QStringLiteral("the folder %1 is not there").arg(run_dest_));
    end_run(false);
    return;
  }
  start_step(Step::kCopy);
}

void SecondCopy::start_step(Step step) {
  step_ = step;
  errors_.clear();
  last_error_.clear();
  pending_line_.clear();
  no_common_hash_ = false;
  status_.phase = step == Step::kCopy ? CopyStatus::Phase::kCopying : CopyStatus::Phase::kChecking;
  status_.progress = CopyProgress();

  process_ = new QProcess(this);
  process_->setProgram(QString::fromLatin1(kProgram));
  if (step == Step::kCopy) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHHmmss.zzz"));
    process_->setArguments(copy_arguments(run_data_, run_dest_, QString::fromStdString(config_.copy_bwlimit()), stamp));
  } else {
    process_->setArguments(check_arguments(run_data_, run_dest_));
  }
  process_->setStandardInputFile(QProcess::nullDevice());
  process_->setStandardOutputFile(QProcess::nullDevice());
  connect(process_, &QProcess::readyReadStandardError, this, &SecondCopy::onReadyRead);
  connect(process_, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &SecondCopy::onFinished);
  connect(process_, &QProcess::errorOccurred, this, &SecondCopy::onError);
  emit statusChanged();
  process_->start();
}

void SecondCopy::onReadyRead() {
  if (process_ == nullptr) return;
  pending_line_ += process_->readAllStandardError();
  int nl;
  bool progressed = false;
  while ((nl = pending_line_.indexOf('\n')) >= 0) {
    const QByteArray raw = pending_line_.left(nl);
    pending_line_.remove(0, nl + 1);
    if (raw.trimmed().isEmpty()) continue;
    const RcloneLine line = parse_rclone_line(raw);
    if (line.has_stats) {
      if (!line.last_error.isEmpty()) last_error_ = line.last_error;
      if (step_ == Step::kCopy) {
        status_.progress = line.stats;
        progressed = true;
      }
      continue;
    }
    if (line.msg.contains(QLatin1String("No common hash found"))) {
      // The check compares sizes only; rclone logs this at error level.
      no_common_hash_ = true;
      continue;
    }
    if (line.level == QLatin1String("error") || line.msg.contains(QLatin1String("differences found"))) {
      errors_ << line.msg;
    }
  }
  if (progressed) emit statusChanged();
}

void SecondCopy::onError(QProcess::ProcessError error) {
  if (error != QProcess::FailedToStart || process_ == nullptr) return;
  // No finished() follows a child that never started.
  process_->deleteLater();
  process_ = nullptr;
  if (step_ == Step::kCopy) {
    status_.last_copy = QDateTime::currentDateTime();
    status_.copy_ok = false;
  }
  fail(CopyFailure::kNotInstalled, QString());
  end_run(false);
}

void SecondCopy::onFinished(int exit_code, QProcess::ExitStatus exit_status) {
  if (process_ == nullptr) return;
  onReadyRead();
  if (!pending_line_.trimmed().isEmpty()) {
    pending_line_ += '\n';
    onReadyRead();
  }
  process_->deleteLater();
  process_ = nullptr;
  const bool ok = exit_status == QProcess::NormalExit && exit_code == 0;
  const QDateTime now = QDateTime::currentDateTime();
  QString detail = !last_error_.isEmpty() ? last_error_ : errors_.isEmpty() ? QString() : errors_.last();
  CopyFailure failure = classify_rclone_error(errors_.join('\n') + '\n' + last_error_);
  if (stopped_) failure = CopyFailure::kStopped;

  if (step_ == Step::kCopy) {
    status_.last_copy = now;
    status_.copy_ok = ok;
    if (ok && !stopped_) {
      start_step(Step::kCheck);
      return;
    }
    if (failure == CopyFailure::kNone) failure = CopyFailure::kOther;
    if (detail.isEmpty() && !stopped_) detail = QStringLiteral("exit status %1").arg(exit_code);
    fail(failure, detail);
    end_run(false);
    return;
  }

  status_.last_check = now;
  status_.verified = ok;
  if (ok) {
    status_.by_hash = !no_common_hash_;
    status_.failure = CopyFailure::kNone;
    status_.detail.clear();
    if (gate_ != nullptr) gate_->verified(run_dest_);
    end_run(true);
    return;
  }
  if (failure == CopyFailure::kNone || failure == CopyFailure::kOther) {
    for (const QString& e : errors_) {
      if (e.contains(QLatin1String("differences found"))) {
        failure = CopyFailure::kDiffers;
        detail = e;
      }
    }
  }
  if (failure == CopyFailure::kNone) failure = CopyFailure::kOther;
  fail(failure, detail);
  end_run(false);
}

void SecondCopy::fail(CopyFailure failure, const QString& detail) {
  status_.failure = failure;
  status_.detail = without_credentials(detail);
  status_.verified = false;
}

void SecondCopy::end_run(bool ok) {
  status_.phase = CopyStatus::Phase::kIdle;
  status_.progress = CopyProgress();
  if (ok) {
    failures_ = 0;
    status_.next_retry = QDateTime();
  } else if (retries_ && !stopped_ && !delays_.isEmpty()) {
    const int delay = delays_.at(std::min(failures_, static_cast<int>(delays_.size()) - 1));
    ++failures_;
    retry_->start(delay);
    status_.next_retry = QDateTime::currentDateTime().addMSecs(delay);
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
  stopped_ = true;
  again_ = false;
  retry_->stop();
  QProcess* p = process_;
  if (p == nullptr) return;
  p->terminate();
  if (!p->waitForFinished(wait_ms)) {
    p->kill();
    p->waitForFinished(2000);
  }
}

}  // namespace tavri::host
