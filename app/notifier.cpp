/*
 * Words the outcome of a backup as one text and sends notifications to the desktop's service over
 * the session bus. The wording functions work from the summary and the translations alone; the
 * window passes their text to notify(). Sending is best effort: with no bus or no service,
 * notify() returns silently.
 */
#include "app/notifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "host/backup_activity.h"

namespace tavri::app {

namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";

QString tr_n(const char* key, int n) { return QCoreApplication::translate("Notifier", key, nullptr, n); }

}  // namespace

Notifier::~Notifier() = default;

void DBusNotifier::notify(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusConnectionInterface* daemon = bus.interface();
  if (daemon == nullptr) return;
  // A service that is neither running nor activatable would only answer
  // with an error; a desktop without notifications shows nothing.
  if (!daemon->isServiceRegistered(kService).value() && !daemon->activatableServiceNames().value().contains(kService))
    return;
  // The argument types make up the call's signature, hence uint and int: 0 replaces no earlier
  // notification, -1 leaves the time shown to the service.
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  call << QCoreApplication::translate("MainWindow", "appname") << uint(0) << QString("tavri-assistant") << title << body
       << QStringList() << QVariantMap{{"desktop-entry", QString("tavri-assistant")}} << int(-1);
  // The reply is not awaited, so a slow notification service does not hold up the window.
  bus.asyncCall(call);
}

QString not_stored_reasons(const host::BackupSummary& s) {
  // Each reason appears once whatever its count: disk_full 2 and broken_off 1 give two reasons.
  // With all three counts 0 the text is empty.
  QStringList reasons;
  if (s.disk_full > 0) reasons << QCoreApplication::translate("Notifier", "reason_disk_full");
  if (s.write_failed > 0) reasons << QCoreApplication::translate("Notifier", "reason_write_error");
  if (s.broken_off > 0) reasons << QCoreApplication::translate("Notifier", "reason_broken_off");
  return reasons.join(QCoreApplication::translate("Notifier", "reason_separator"));
}

QString backup_notification_body(const host::BackupSummary& s) {
  const QString failed = tr_n("count_files", s.failed);
  if (s.files == 0) {
    return QCoreApplication::translate("Notifier", "notify_nothing_stored").arg(s.user, failed, not_stored_reasons(s));
  }
  const QString photos = tr_n("count_photos", s.photos);
  const QString videos = tr_n("count_videos", s.videos);
  // Both kinds are named only when both occur: 3 photos and 0 videos names photos alone, 0 and 2
  // names videos alone.
  QString body =
      s.photos > 0 && s.videos > 0
          ? QCoreApplication::translate("Notifier", "notify_backed_up_both").arg(s.user, photos, videos)
          : QCoreApplication::translate("Notifier", "notify_backed_up").arg(s.user, s.videos > 0 ? videos : photos);
  if (s.failed > 0)
    body += QCoreApplication::translate("Notifier", "notify_not_stored").arg(failed, not_stored_reasons(s));
  return body;
}

}  // namespace tavri::app
