#pragma once
// Follows what the phones send, from the ServerProxy upload events: the
// uploads in progress, and per user the backup in progress (files stored,
// bytes), which ends after a quiet period without uploads from that user.
// Both programs present it: the window in its status bar and notification,
// tavri-server in its log. UI (main) thread only; the events arrive queued.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <map>

class QTimer;

namespace tavri::host {

class EventBridge;

// One upload in progress, its texts decoded from UTF-8 for a window.
struct UploadState {
  qint64 conn = 0;
  QString user;
  QString access;  // "private" or "public"
  QString album;
  QString name;
  qint64 received = 0;
  qint64 length = 0;           // announced size
  qint64 started_ms = 0;       // QDateTime::currentMSecsSinceEpoch() at its start
  qint64 started_mono_ms = 0;  // base::clock::mono_ms() at its start, for its rate
};

// One phone's backup: the uploads of a user until a quiet period passes. The
// user is decoded from UTF-8 for a window.
struct BackupSummary {
  QString user;
  int files = 0;  // stored files
  int photos = 0;
  int videos = 0;
  int failed = 0;        // uploads that were not stored, of which:
  int disk_full = 0;     // the disk (or a file size limit) had no room
  int write_failed = 0;  // any other failure to store
  int broken_off = 0;    // the connection ended before the file was complete
  qint64 bytes = 0;      // bytes of the stored files
  QDateTime first;       // first upload began
  QDateTime last;        // last upload ended
};

// A size for people: "850 kB", "3.1 MB", "310 MB", "1.2 GB" (powers of 1000,
// the locale's digits), one decimal below 10 units.
QString format_size(qint64 bytes);

class BackupActivity : public QObject {
  Q_OBJECT
 public:
  static constexpr int kQuietMs = 30000;

  // Follows the uploads `events` tells of; `events` outlives it.
  // `quiet_ms`: how long after a user's last upload event their backup
  // counts as ended.
  explicit BackupActivity(EventBridge& events, QObject* parent = nullptr, int quiet_ms = kQuietMs);
  ~BackupActivity() override;

  // Changes the quiet period for backups that start from now on.
  void set_quiet_ms(int quiet_ms) { quiet_ms_ = quiet_ms; }

  // Uploads in progress, oldest first.
  QList<UploadState> uploads() const;
  // Backups in progress, by user name.
  QList<BackupSummary> sessions() const;
  // Ends every backup in progress now (backupEnded for each), e.g. at exit.
  void finish_all();

 signals:
  // Anything of uploads() or sessions() changed.
  void changed();
  // The texts of these signals are the phone's bytes, as the bridge carries
  // them (EventBridge), for a log that shows them as they came.
  void fileStored(const QByteArray& user, const QByteArray& access, const QByteArray& album, const QByteArray& name,
                  qint64 size, qint64 elapsed_ms);
  // `result` is a UploadResult other than stored; `length` the size the
  // phone announced (0 when unknown).
  void uploadFailed(const QByteArray& user, const QByteArray& access, const QByteArray& album, const QByteArray& name,
                    int result, qint64 length);
  // `user` is summary.user as the phone sent it. A backup is one user's by
  // these bytes: two user keys that decode alike stay two backups.
  void backupEnded(const BackupSummary& summary, const QByteArray& user);

 private slots:
  // The bridge's upload events.
  void onBegin(qint64 conn, const QByteArray& user, const QByteArray& access, const QByteArray& album,
               const QByteArray& name, qint64 length);
  void onProgress(qint64 conn, qint64 received, qint64 length);
  void onEnd(qint64 conn, const QByteArray& user, const QByteArray& access, const QByteArray& album,
             const QByteArray& name, qint64 received, int result);

 private:
  struct Session {
    BackupSummary summary;
    QTimer* quiet = nullptr;
  };
  // An upload: what uploads() shows, and its texts as the phone sent them.
  struct Upload {
    UploadState state;
    QByteArray user, access, album, name;
  };
  Session& session_of(const QByteArray& user);
  void touch(Session& s);
  void quiet_passed(const QByteArray& user);
  void end_session(const QByteArray& user);
  bool uploading(const QByteArray& user) const;

  int quiet_ms_;
  // Takes the upload that ended from uploads_ or waiting_; false when none
  // matches.
  bool take_upload(qint64 conn, const QByteArray& user, const QByteArray& access, const QByteArray& album,
                   const QByteArray& name, Upload* out);

  std::map<qint64, Upload> uploads_;
  // Uploads whose body is complete and that wait to become durable while
  // their connection already sends the next file.
  std::multimap<qint64, Upload> waiting_;
  std::map<QByteArray, Session> sessions_;
  qint64 order_ = 0;
};

}  // namespace tavri::host

Q_DECLARE_METATYPE(tavri::host::UploadState)
Q_DECLARE_METATYPE(tavri::host::BackupSummary)
