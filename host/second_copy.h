#pragma once
// The second copy of the library: rclone copies the stored files the
// catalogue names to a destination (a folder, e.g. another disk's mount
// point, or REMOTE:PATH of the user's own rclone configuration) and then
// confirms each one there against the catalogue's MD5. The catalogue drives
// it: a run sends, with --files-from-raw, the files whose digest is not yet
// confirmed at DEST (new rows, new digests, files DEST was found to differ
// in), whatever their name and whatever sizes and times DEST shows; a file
// the catalogue knows damaged is never sent, so DEST keeps its good version.
// The album root's files go to DEST/USER/ACCESS/ALBUM/raw/NAME, those of a
// data folder kept at a root change to DEST/.tavri-copy/kept/<folder id>/....
// Nothing is ever deleted on the destination: a file that would be
// overwritten is first moved to DEST/.tavri-replaced/<time>/. A confirmation
// is DEST's own MD5 where the remote has one (rclone md5sum), else the file
// read back (rclone md5sum --download); files confirmed longer than the
// check period ago are confirmed again, a day's share per run, at idle
// priority. rclone runs as a child process with an argument vector (no
// shell), standard input from /dev/null, and the user's rclone configuration
// (RCLONE_CONFIG and every other RCLONE_* variable pass through; we store no
// credentials). A child that moves no byte for the stall time is stopped.
//
// The free functions are pure and any thread may call them; SecondCopy lives
// on the user-interface (main) thread and runs each copy on a thread of its
// own.

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class QTimer;

namespace tavri::media {
class MediaTools;
}
namespace tavri::store {
class Catalogue;
struct FileKey;
struct Problem;
}  // namespace tavri::store

namespace tavri::host {

class Config;
struct CopyRunEnd;

// Why a copy or its check did not end "up to date, verified".
enum class CopyFailure {
  kNone,
  kNotInstalled,    // the rclone program cannot be started
  kUnreachable,     // DEST cannot be reached (network, server down, folder gone)
  kAuthentication,  // the remote refused the user's credentials
  kFull,            // DEST has no room for the files
  kUnknownRemote,   // REMOTE is not in the user's rclone configuration
  kDiffers,         // files on DEST are missing or differ from the catalogue's digest
  kDestMissing,     // DEST was marked by this library and shows no marker (host/copy_dest.h)
  kDestOther,       // DEST carries another library's marker
  kStopped,         // the program stopped the child (quit)
  kOther,           // any other rclone error; its message says more
  kStalled,         // no byte moved for the stall time: the child was stopped
  kNoCatalogue,     // no catalogue is open: nothing is known to copy
};

// The stall time of a copy or verify: no byte moved for this long stops it.
constexpr int kStallSeconds = 60;

// The plain words of a failure: "DEST unreachable", "authentication failed",
// "DEST full", "rclone is not installed", "DEST stalled: no data for 60 s"
// (`stall_s`) …; empty for kNone.
QString copy_failure_text(CopyFailure failure, int stall_s = kStallSeconds);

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

// Where the stored file `key` of the data folder key.folder (0: the current
// one) lives at DEST, relative to it: "USER/ACCESS/ALBUM/raw/NAME" for the
// current folder `current_folder`, ".tavri-copy/kept/<id>/USER/..." for a
// kept one.
QString dest_path_of(const store::FileKey& key, int64_t current_folder);
// The folder at DEST of the data folder `folder`: `dest` itself for the
// current one, dest_join(dest, ".tavri-copy/kept/<id>") for a kept one.
QString dest_folder_of(const QString& dest, int64_t folder, int64_t current_folder);

// rclone's connect and I/O timeouts and low-level retries, so that a remote
// that stops answering ends the child within about `stall_s` seconds.
QStringList timeout_arguments(int stall_s);
// The arguments of `rclone copy` (after the program name) of the files named
// in `list_file` (one path relative to `source` a line, --files-from-raw)
// from `source` to `dest`, each sent whatever DEST's size and time
// (--ignore-times), a file it replaces moved to `backup_dir`.
QStringList copy_arguments(const QString& source, const QString& dest, const QString& list_file, const QString& bwlimit,
                           const QString& backup_dir, int stall_s = kStallSeconds);
// The arguments of `rclone md5sum` of the files of `list_file` (relative to
// `dest`): DEST's own hashes, or with `download` each file read back and
// hashed here.
QStringList hash_arguments(const QString& dest, const QString& list_file, bool download, int stall_s = kStallSeconds);
// One line of rclone md5sum's output, "<32 hex digits>  <path>", into *md5
// and *path. False for any other line (an "UNSUPPORTED" hash included).
bool parse_md5sum_line(const QByteArray& line, QString* md5, QString* path);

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
  bool by_hash = false;   // every confirmation of the last check was DEST's own MD5 (else some read back)
  qint64 unverified = 0;  // whole files whose digest is not confirmed at DEST
  int stall_s = kStallSeconds;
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

// What a run reads besides the configuration.
struct CopyLibrary {
  // The library's catalogue open now (null: none; the run fails).
  std::function<std::shared_ptr<store::Catalogue>()> catalogue;
  // Takes playing times in the reconciliation before a run; not owned.
  media::MediaTools* media = nullptr;
  // A problem found on this computer during a run (a removal the
  // reconciliation finds, a local file found damaged when DEST differed
  // from its digest); called on the run's thread. May be null.
  std::function<void(const store::Problem&)> problem;
};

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
  // How often a run starts on its own, so that the confirmations due are
  // taken even without backups.
  static constexpr int kVerifyRunMs = 6 * 3600 * 1000;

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
  bool running() const { return run_open_; }

  // What runs read (before the first run).
  void set_library(CopyLibrary library) { library_ = std::move(library); }
  // The stall time (kStallSeconds * 1000 by default) and the period after
  // which a confirmation is taken again (0: never again).
  void set_stall_ms(int ms) { stall_ms_ = ms > 0 ? ms : kStallSeconds * 1000; }
  void set_verify_period_ms(int64_t ms) { verify_period_ms_ = ms; }
  // status() takes up what the catalogue keeps of the last run (last copy,
  // last verify, what is unverified, its failure) when it is of the DEST set
  // now. UI thread.
  void take_up_state();

  // Ends a running run: its child gets SIGTERM, then SIGKILL after 5 s; the
  // run's end is taken up (runFinished) before this returns. No run starts
  // afterwards. `wait_ms` is kept for the callers; the wait is the child's.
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
  // Takes up the result of the run that ended (once per run).
  void end_run();
  // The end of a run, or of one refused before it began: a retry planned
  // after a failure, the signals sent, a run asked for meanwhile started.
  void conclude(bool ok, CopyFailure failure, const QDateTime& now);

  Config& config_;
  CopyLibrary library_;
  std::thread worker_;
  std::atomic<bool> stop_run_{false};
  bool run_open_ = false;               // a run started and its end is not taken up yet
  std::shared_ptr<CopyRunEnd> result_;  // written by the run's thread before it ends
  int stall_ms_ = kStallSeconds * 1000;
  int64_t verify_period_ms_ = 30LL * 24 * 3600 * 1000;
  bool again_ = false;  // one more run after the current one
  bool stopped_ = false;
  bool retries_ = true;
  QList<int> delays_ = default_retry_delays_ms();
  int failures_ = 0;  // failed runs in a row
  QTimer* retry_ = nullptr;
  QTimer* verify_timer_ = nullptr;
  DestGate* gate_ = nullptr;
  CopyStatus status_;
};

}  // namespace tavri::host
