#pragma once
// The window's offer to bring the whole library back from the second copy
// (host::LibraryRestore): a button in the status bar, "Restore the library
// from the second copy", shown while a second copy is set and the album
// root's library folder is missing or holds no stored file. While the
// restore runs the button shows that it does, with its progress as tool tip;
// at its end the count goes to the status bar and, when some files could not
// be restored, a problem names them. User-interface thread only.

#include <QObject>
#include <QString>

class QPushButton;
class QStatusBar;
class QTimer;

namespace tavri::host {
class LibraryRestore;
class Session;
}  // namespace tavri::host

namespace tavri::app {

class ActivityBar;

class LibraryRestoreOffer : public QObject {
  Q_OBJECT
 public:
  // Puts its button into `status_bar`, its problems into `problems` (neither
  // owned; both, and `session`, outlive this). Looks whether to offer the
  // restore now, when the session's library problem changes and every few
  // seconds (the setting or the folder may change).
  LibraryRestoreOffer(host::Session& session, QStatusBar* status_bar, ActivityBar* problems, QObject* parent = nullptr);

  QPushButton* button() const { return button_; }
  host::LibraryRestore* restore() const { return restore_; }

  // Shows or hides the button as the restore is offered now.
  void update();

 private:
  void onFinished(bool ok, const QString& message, const QStringList& left_out);

  host::LibraryRestore* restore_;
  QStatusBar* status_bar_;
  ActivityBar* problems_;
  QPushButton* button_;
  QTimer* poll_;
};

}  // namespace tavri::app
