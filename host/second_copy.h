#pragma once
// The second copy of every album: rclone copies the raw files of the album
// root's data folder to a destination (a folder, e.g. another disk's mount
// point, or REMOTE:PATH of the user's own rclone configuration) and then
// checks them. Nothing is ever deleted on the destination: a file that would
// be overwritten is first moved to DEST/.tavri-replaced/<time>/. rclone runs
// as a child process with an argument vector (no shell), standard input from
// /dev/null, and the user's rclone configuration (RCLONE_CONFIG and every
// other RCLONE_* variable pass through; we store no credentials).
//
// The free functions are pure and any thread may call them; SecondCopy lives
// on the user-interface (main) thread.

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class QTimer;

namespace tavri::host {

class Config;

// Why a copy or its check did not end "up to date, verified".
enum class CopyFailure {
  kNone,
  kNotInstalled,    // the rclone program cannot be started
  kUnreachable,     // DEST cannot be reached (network, server down, folder gone)
  kAuthentication,  // the remote refused the user's credentials
  kFull,            // DEST has no room for the files
  kUnknownRemote,   // REMOTE is not in the user's rclone configuration
  kDiffers,         // the check found files missing or different on DEST
  kDestMissing,     // DEST was marked by this library and shows no marker (host/copy_dest.h)
  kDestOther,       // DEST carries another library's marker
  kStopped,         // the program stopped the child (quit)
  kOther,           // any other rclone error; its message says more
};

// The plain words of a failure: "DEST unreachable", "authentication failed",
// "DEST full", "rclone is not installed" …; empty for kNone.
QString copy_failure_text(CopyFailure failure);

// The failure that rclone's error text (its error lines joined) describes;
// kOther when none is recognised, kNone for an empty text.
CopyFailure classify_rclone_error(const QString& text);

// rclone's text with any "user:password@" of a URL taken out, so that a
// message never carries credentials into the log or the window.
QString without_credentials(const QString& text);

// True when `dest` names an rclone remote ("nas:photos", "nas:"), and then its
// remote with the colon ("nas:") in *remote. An absolute folder is not.
bool dest_is_remote(const QString& dest, QString* remote = nullptr);

// "" when `dest` can be the destination, else why not: it must be an
// absolute folder that exists and lies neither inside the data folder nor
// above it, or REMOTE:PATH with REMOTE among `remotes` (rclone listremotes:
// "nas:" per entry).
QString dest_problem(const QString& dest, const QStringList& remotes, const QString& data_folder);

// True for an empty limit and for rclone's --bwlimit forms without a
// timetable: "off", "512k", "4M", "1.5M", "10M:1M" (upload:download).
bool bwlimit_is_valid(const QString& bwlimit);

// `rel` below `dest`: "/mnt/x" -> "/mnt/x/rel", "nas:" -> "nas:rel",
// "nas:p/" -> "nas:p/rel".
QString dest_join(const QString& dest, const QString& rel);

// The filter arguments both commands share: only files inside an album's
// raw/ folder are taken (no thumbnails, file lists or hidden temporaries of
// uploads and thumbnails), and the replaced files' folder on DEST is left out.
QStringList copy_filter_arguments();
// The arguments of `rclone copy` (after the program name). `stamp` names this
// run's backup folder under DEST/.tavri-replaced/.
QStringList copy_arguments(const QString& data_folder, const QString& dest, const QString& bwlimit,
                           const QString& stamp);
// The arguments of `rclone check --one-way` of what copy_arguments copies.
QStringList check_arguments(const QString& data_folder, const QString& dest);

// Progress of a copy, from rclone's stats.
struct CopyProgress {
  qint64 bytes = 0;
  qint64 total_bytes = 0;
  qint64 files = 0;
  qint64 total_files = 0;
  qint64 speed = 0;  // bytes per second
  // 0 … 100 of the bytes; 100 when there is nothing to copy.
  int percent() const;
};

// One line of rclone's standard error: JSON (--use-json-log) or its plain
// "YYYY/MM/DD HH:MM:SS LEVEL : text" form.
struct RcloneLine {
  QString level;  // "error", "warning", "notice", "info", "debug"; "error" for a plain line
  QString msg;
  bool has_stats = false;
  CopyProgress stats;
  QString last_error;  // of the stats, when it carries one
};
RcloneLine parse_rclone_line(const QByteArray& line);

struct CopyStatus {
  enum class Phase { kIdle, kCopying, kChecking };
  Phase phase = Phase::kIdle;
  QString dest;  // empty: not configured
  // The last copy and check that ended, and how.
  QDateTime last_copy;
  bool copy_ok = false;
  QDateTime last_check;
  bool verified = false;
  bool by_hash = false;  // the check compared hashes (else only sizes)
  // The latest failure of a copy or check (kNone after one that succeeded).
  CopyFailure failure = CopyFailure::kNone;
  QString detail;         // rclone's message, without credentials
  QDateTime next_retry;   // invalid when no retry is planned
  CopyProgress progress;  // of the copy in progress
};

// "Second copy: up to date, verified (12:03)", "Second copy: copying, 12 of
// 30 files, 3.1 MB of 5.0 MB (62%), 1.2 MB/s", "Second copy failed: DEST
// unreachable (rclone's message)", "Second copy: not set" …, in English for
// the log; a DEST refused by its identity is its plain text ("The second copy
// at /media/backup is not there (is the disk connected?)").
QString copy_status_text(const CopyStatus& status);

// What a run asks of DEST's identity before it copies, and tells it after a
// verified copy (host/copy_dest.h: DestKeeper). UI thread.
class DestGate {
 public:
  virtual ~DestGate() = default;
  // False, with the failure and its text for the status, when no copy may
  // run to `dest`.
  virtual bool admit(const QString& dest, CopyFailure* failure, QString* text) = 0;
  virtual void verified(const QString& dest) = 0;
};

class SecondCopy : public QObject {
  Q_OBJECT
 public:
  // Backoff of the retries after a failed run, in order; the last repeats.
  static QList<int> default_retry_delays_ms() { return {60000, 300000, 900000, 3600000}; }

  // Reads DEST and the limit from `config` (not owned; must outlive this) at
  // every run, and the data folder too.
  explicit SecondCopy(Config& config, QObject* parent = nullptr);
  // Stops a running child (stop()).
  ~SecondCopy() override;

  // Checks and saves the second copy's setting: `dest` "" or "none" turns it
  // off; `bwlimit` "" or "none" leaves no limit. Runs `rclone listremotes` for a
  // remote DEST (a few seconds at most). 0, or -1 with the reason in *error
  // (nothing changed): "rclone is not installed", a DEST that dest_problem
  // refuses, a limit that is not valid, cfg.txt not written.
  static int configure(Config& config, const QString& dest, const QString& bwlimit, QString* error);
  // The names of the user's rclone remotes ("nas:"); empty when there is none
  // or rclone cannot run (then *installed is false).
  static QStringList list_remotes(bool* installed = nullptr);

  bool configured() const;
  const CopyStatus& status() const { return status_; }
  bool running() const { return process_ != nullptr; }

  // Ends a running child cleanly: SIGTERM, then SIGKILL after `wait_ms`. No
  // run starts afterwards. Blocks at most about `wait_ms`.
  void stop(int wait_ms = 5000);

  // Whether a failed run plans a retry (true by default); the foreground
  // --copy-now turns it off. The delays: default_retry_delays_ms.
  void set_retries(bool on) { retries_ = on; }
  void set_retry_delays_ms(const QList<int>& delays) { delays_ = delays; }
  // The identity check of every run (not owned; null: none). UI thread.
  void set_dest_gate(DestGate* gate) { gate_ = gate; }

 public slots:
  // A copy and its check: at once when none runs, else one more after the
  // current one (several requests meanwhile make one run). Does nothing when
  // not configured or stopped. Cancels a planned retry (this run is it).
  void requestRun();

 signals:
  // Anything of status() changed, progress included.
  void statusChanged();
  // A copy and check ended: `ok` when up to date and verified.
  void runFinished(bool ok);

 private:
  enum class Step { kCopy, kCheck };
  void start_step(Step step);
  void end_run(bool ok);
  void fail(CopyFailure failure, const QString& detail);

 private slots:
  // The child's output, end and failure.
  void onReadyRead();
  void onFinished(int exit_code, QProcess::ExitStatus exit_status);
  void onError(QProcess::ProcessError error);

 private:
  Config& config_;
  QProcess* process_ = nullptr;
  Step step_ = Step::kCopy;
  QString run_data_;  // the data folder and DEST of the run in progress
  QString run_dest_;
  QByteArray pending_line_;
  QStringList errors_;  // error lines of the step in progress
  QString last_error_;
  bool no_common_hash_ = false;
  bool again_ = false;  // one more run after the current one
  bool stopped_ = false;
  bool retries_ = true;
  QList<int> delays_ = default_retry_delays_ms();
  int failures_ = 0;  // failed runs in a row
  QTimer* retry_ = nullptr;
  DestGate* gate_ = nullptr;
  CopyStatus status_;
};

}  // namespace tavri::host
