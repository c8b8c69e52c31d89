#pragma once
// Desktop notifications. Notifier is what the window calls; DBusNotifier
// sends through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus) and does nothing, and
// says nothing, where there is no session bus or no such service.
// User-interface thread only.

#include <QObject>
#include <QString>

namespace tavri::host {
struct BackupSummary;
}

namespace tavri::app {

class Notifier {
 public:
  virtual ~Notifier();
  // Shows `title` and `body` (plain text) without waiting for an answer.
  virtual void notify(const QString& title, const QString& body) = 0;
};

class DBusNotifier : public Notifier {
 public:
  void notify(const QString& title, const QString& body) override;
};

// The texts of the notification for an ended backup:
// "alice: 42 photos and 3 videos backed up" (translation context Notifier).
QString backup_notification_body(const host::BackupSummary& summary);

}  // namespace tavri::app
