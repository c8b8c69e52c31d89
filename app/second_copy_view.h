#pragma once
// Everything the desktop program does with the second copy: it presents the
// session's copy (host::SecondCopy, which the session runs once at start and
// after every ended backup), owns the restores (host::SecondCopyRestore), and
// shows them: the group in the
// settings panel, the state in the status bar and the tray's tool tip, a
// failed copy or restore as a problem, and "Restore from second copy" on the
// problem of a damaged or removed file. User-interface thread only.

#include <QObject>
#include <QPointer>
#include <QString>

class QStatusBar;
class QTimer;

namespace tavri::host {

class SecondCopy;
class SecondCopyRestore;
class Session;
}  // namespace tavri::host

namespace tavri::app {

class ActivityBar;
class DesktopSession;
class SecondCopyGroup;
class SecondCopyStatus;
class SettingsPanel;

class SecondCopyView : public QObject {
  Q_OBJECT
 public:
  // Presents the second copy of `session` and restores from it; reads and
  // saves its setting in the session's configuration; puts its parts into
  // `settings`, `status_bar` and `problems` (none owned; all must outlive
  // this).
  SecondCopyView(host::Session& session, SettingsPanel* settings, QStatusBar* status_bar, ActivityBar* problems,
                 QObject* parent = nullptr);
  // Ends any restore (the copy is the session's to stop).
  ~SecondCopyView() override;

  // The tray whose tool tip carries the state; may change (null: none).
  void setSession(DesktopSession* session);

  // Fetches the stored file USER/ACCESS/ALBUM/NAME back from the second copy
  // (queued behind one in progress); the result is a problem when it failed,
  // else a note in the status bar.
  void restore(const QString& file);

  host::SecondCopy* copy() const { return &copy_; }
  host::SecondCopyRestore* restorer() const { return restore_; }
  SecondCopyGroup* group() const { return group_; }
  SecondCopyStatus* status() const { return status_; }

 signals:
  // A restore ended (`ok`: the file is whole now).
  void restoreFinished(const QString& file, bool ok, const QString& message);

 private:
  void onRunFinished(bool ok);
  void updateTray();

  host::SecondCopy& copy_;
  host::SecondCopyRestore* restore_;
  SecondCopyGroup* group_;
  SecondCopyStatus* status_;
  ActivityBar* problems_;
  QPointer<DesktopSession> session_;
  QTimer* tray_poll_;
};

}  // namespace tavri::app
