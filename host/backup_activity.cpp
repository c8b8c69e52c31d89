/*
 * Turns the bridge's upload events into a list of open uploads and a running summary per user. A
 * begin event files the upload under its connection, and an end event takes it out again and
 * counts it in the user's session. Each session owns a single-shot timer that upload events
 * restart; when it runs out with none of that user's uploads open, the session is reported and
 * dropped. Users are keyed by their raw bytes, while the decoded texts serve display only.
 */
#include "host/backup_activity.h"

#include <QLocale>
#include <QTimer>

#include <algorithm>

#include "base/clock.h"
#include "host/event_bridge.h"
#include "protocol/connection.h"
#include "store/album_layout.h"
#include "store/album_stats.h"

namespace tavri::host {

QString format_size(qint64 bytes) {
  double v = static_cast<double>(bytes);
  int steps = 0;
  // Finds the unit only to choose the precision: 3,100,000 becomes 3.1 after two steps and gets
  // one decimal, 850,000 becomes 850 and gets none. The formatting itself starts again from
  // `bytes`.
  while (v >= 1000.0 && steps < 4) {
    v /= 1000.0;
    ++steps;
  }
  const int precision = steps > 0 && v < 10.0 ? 1 : 0;
  return QLocale().formattedDataSize(bytes, precision, QLocale::DataSizeSIFormat);
}

BackupActivity::BackupActivity(EventBridge& events, QObject* parent, int quiet_ms)
    : QObject(parent), quiet_ms_(quiet_ms) {
  connect(&events, &EventBridge::uploadBegan, this, &BackupActivity::onBegin);
  connect(&events, &EventBridge::uploadProgressed, this, &BackupActivity::onProgress);
  connect(&events, &EventBridge::uploadEnded, this, &BackupActivity::onEnd);
}

BackupActivity::~BackupActivity() = default;

QList<UploadState> BackupActivity::uploads() const {
  QList<UploadState> out;
  for (const auto& u : uploads_) out.append(u.second.state);
  for (const auto& u : waiting_) out.append(u.second.state);
  std::sort(out.begin(), out.end(),
            [](const UploadState& a, const UploadState& b) { return a.started_ms < b.started_ms; });
  return out;
}

QList<BackupSummary> BackupActivity::sessions() const {
  QList<BackupSummary> out;
  for (const auto& s : sessions_) out.append(s.second.summary);
  return out;
}

// end_session erases the entry it is given, so the loop always moves on to a new first one.
// Uploads still open do not hold a session back here, unlike in quiet_passed.
void BackupActivity::finish_all() {
  while (!sessions_.empty()) end_session(sessions_.begin()->first);
}

// Finds or creates the user's session. A new timer is not yet running, so callers follow up with
// touch(). The returned reference stays valid while other sessions are added, as std::map does not
// move its elements.
BackupActivity::Session& BackupActivity::session_of(const QByteArray& user) {
  auto it = sessions_.find(user);
  if (it != sessions_.end()) return it->second;
  Session& s = sessions_[user];
  s.summary.user = QString::fromUtf8(user);
  s.summary.first = QDateTime::currentDateTime();
  s.quiet = new QTimer(this);
  s.quiet->setSingleShot(true);
  // The user is captured by value because the caller's bytes may be gone when the timer fires.
  connect(s.quiet, &QTimer::timeout, this, [this, user] { quiet_passed(user); });
  return s;
}

void BackupActivity::touch(Session& s) { s.quiet->start(quiet_ms_); }

void BackupActivity::onBegin(qint64 conn, const QByteArray& user, const QByteArray& access, const QByteArray& album,
                             const QByteArray& name, qint64 length) {
  Upload up{UploadState(), user, access, album, name};
  UploadState& u = up.state;
  u.conn = conn;
  u.user = QString::fromUtf8(user);
  u.access = QString::fromUtf8(access);
  u.album = QString::fromUtf8(album);
  u.name = QString::fromUtf8(name);
  u.length = length;
  // Strictly increasing, so that uploads() keeps the order of arrival.
  u.started_ms = std::max(QDateTime::currentMSecsSinceEpoch(), order_ + 1);
  order_ = u.started_ms;
  u.started_mono_ms = base::clock::mono_ms();
  auto previous = uploads_.find(conn);
  if (previous != uploads_.end()) {
    // The connection handed its previous file to the durability queue: that
    // one ends later.
    waiting_.emplace(conn, previous->second);
  }
  uploads_[conn] = up;
  touch(session_of(user));
  emit changed();
}

void BackupActivity::onProgress(qint64 conn, qint64 received, qint64 length) {
  auto it = uploads_.find(conn);
  // Progress for a connection without a current upload is dropped. Uploads in waiting_ are not
  // updated from here.
  if (it == uploads_.end()) return;
  it->second.state.received = received;
  it->second.state.length = length;
  auto s = sessions_.find(it->second.user);
  if (s != sessions_.end()) touch(s->second);
  emit changed();
}

void BackupActivity::onEnd(qint64 conn, const QByteArray& user, const QByteArray& access, const QByteArray& album,
                           const QByteArray& name, qint64 received, int result) {
  // Stands in as the start when no matching upload is found, which makes the elapsed time about
  // zero.
  qint64 started = base::clock::mono_ms();
  Upload ended;
  if (take_upload(conn, user, access, album, name, &ended)) started = ended.state.started_mono_ms;
  // May create the session, so an end event without a known begin is still counted.
  Session& s = session_of(user);
  s.summary.last = QDateTime::currentDateTime();
  if (static_cast<proto::UploadResult>(result) == proto::UploadResult::kStored) {
    s.summary.files += 1;
    s.summary.bytes += received;
    if (store::is_video_name(name.constData())) {
      s.summary.videos += 1;
    } else {
      s.summary.photos += 1;
    }
  } else {
    s.summary.failed += 1;
    switch (static_cast<proto::UploadResult>(result)) {
      case proto::UploadResult::kDiskFull:
        s.summary.disk_full += 1;
        break;
      case proto::UploadResult::kBrokenOff:
        s.summary.broken_off += 1;
        break;
      default:
        s.summary.write_failed += 1;
        break;
    }
  }
  touch(s);
  if (static_cast<proto::UploadResult>(result) == proto::UploadResult::kStored) {
    emit fileStored(user, access, album, name, received, base::clock::mono_ms() - started);
  } else {
    emit uploadFailed(user, access, album, name, result, ended.state.length);
  }
  emit changed();
}

// Looks through waiting_ first, comparing all four names, since one connection can have several
// files there. Failing that, it takes the connection's current upload by its number alone.
bool BackupActivity::take_upload(qint64 conn, const QByteArray& user, const QByteArray& access, const QByteArray& album,
                                 const QByteArray& name, Upload* out) {
  auto same = [&](const Upload& u) {
    return u.user == user && u.access == access && u.album == album && u.name == name;
  };
  auto range = waiting_.equal_range(conn);
  for (auto w = range.first; w != range.second; ++w) {
    if (same(w->second)) {
      *out = w->second;
      waiting_.erase(w);
      return true;
    }
  }
  auto it = uploads_.find(conn);
  if (it == uploads_.end()) return false;
  *out = it->second;
  uploads_.erase(it);
  return true;
}

// Both maps count: a file waiting to become durable keeps the backup open just as one still being
// received does.
bool BackupActivity::uploading(const QByteArray& user) const {
  for (const auto& u : uploads_)
    if (u.second.user == user) return true;
  for (const auto& u : waiting_)
    if (u.second.user == user) return true;
  return false;
}

void BackupActivity::quiet_passed(const QByteArray& user) {
  auto it = sessions_.find(user);
  if (it == sessions_.end()) return;
  // A slow upload that is still open keeps its backup going.
  if (uploading(user)) {
    touch(it->second);
    return;
  }
  end_session(user);
}

void BackupActivity::end_session(const QByteArray& user) {
  auto it = sessions_.find(user);
  if (it == sessions_.end()) return;
  // `user` may be the key erased here.
  const QByteArray key = it->first;
  BackupSummary summary = it->second.summary;
  // No upload has ended yet when finish_all closes a session early, so the present moment serves
  // as its end.
  if (!summary.last.isValid()) summary.last = QDateTime::currentDateTime();
  // This can run inside the timer's own timeout signal, where deleting the timer directly would
  // destroy the lambda being executed and the `user` it holds.
  it->second.quiet->deleteLater();
  sessions_.erase(it);
  // Emitted after the erase, so a slot that asks for sessions() no longer finds this backup.
  emit backupEnded(summary, key);
  emit changed();
}

}  // namespace tavri::host
