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
// What a backup did, failures included: "alice: 1 photo backed up, 4 files
// not stored: disk full"; "alice: 4 files not stored: disk full" when nothing
// was stored.
QString backup_notification_body(const host::BackupSummary& summary);
// The reasons files of `summary` were not stored, in plain words.
QString not_stored_reasons(const host::BackupSummary& summary);

}  // namespace tavri::app
