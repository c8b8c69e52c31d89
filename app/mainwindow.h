#pragma once
// The main window: a window whose client area is one tab widget with its
// tabs in a column on the left: a disabled tab with the QR button over it, the
// album panel and the settings panel. It opens at 700 x 340 on a first start,
// can be resized (never below 700 x 340) and maximised, and its size, place
// and the Photos tab's split are remembered in window.ini in the application
// data folder.
// User-interface thread only.

#include <QMainWindow>

#include <memory>

class QTabWidget;
class QToolButton;

namespace Ui {
class MainWindow;
}

namespace tavri::host {
class BackupActivity;
class Session;
}  // namespace tavri::host

namespace tavri::app {

class ActivityBar;
class PhoneQuestionBar;
class AlbumPanel;
class CustomTabStyle;
class DesktopSession;
class LibraryRestoreOffer;
class Notifier;
class PairingDialog;
class SecondCopyView;
class SettingsPanel;
struct SessionOptions;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Builds the window over `session` (which outlives it; made with a
  // keep_waiting_for_network that answers false, so that a start never
  // blocks) and then carries out the start-up duties through its
  // DesktopSession, without blocking: starts the session (data folder,
  // pairing token, server, thumbnail worker) as soon as this computer has a
  // local IPv4 address (retried every few seconds until then). A token that
  // cannot be made ends the process with status 0; a port in use is
  // explained.
  explicit MainWindow(host::Session& session, QWidget* parent = nullptr);
  // The same with the desktop session's options (retry interval, tray use).
  MainWindow(host::Session& session, const SessionOptions& options, QWidget* parent = nullptr);

  // Builds the window over `session` only, without the start-up duties
  // (nothing is started; a session started by the caller is presented all
  // the same).
  struct WithoutStartup {};
  MainWindow(host::Session& session, WithoutStartup, QWidget* parent = nullptr);

  ~MainWindow() override;

  QTabWidget* tabWidget() const { return tab_widget_; }
  // The button over the first tab that opens the pairing dialog.
  QToolButton* qrButton() const { return qr_button_; }
  // Null for a window built WithoutStartup.
  DesktopSession* session() const { return session_; }
  // Draws a code of its own for one new phone and opens a pairing dialog
  // showing it, centred 30 pixels above the window's centre (the screen's
  // while the window is hidden); it deletes itself on close. Null, after a
  // message, when the code could not be saved.
  PairingDialog* openPairingDialog();

  AlbumPanel* albumPanel() const { return album_panel_; }
  // The session's upload activity; the status bar presents it.
  host::BackupActivity* backupActivity() const;
  ActivityBar* activityBar() const { return activity_bar_; }
  PhoneQuestionBar* phoneQuestion() const { return phone_question_; }
  // The offer to restore the whole library from the second copy.
  LibraryRestoreOffer* libraryRestore() const { return library_restore_; }
  // The second copy: its setting, state, problems and restores.
  SecondCopyView* secondCopy() const { return second_copy_; }
  // Where the "backup finished" notifications go; by default the desktop's
  // notification service (DBusNotifier). Null shows none.
  void setNotifier(std::unique_ptr<Notifier> notifier);
  Notifier* notifier() const { return notifier_.get(); }

  // Writes the window's geometry and the album panel's split to window.ini.
  void saveWindowState() const;
  // The file saveWindowState writes.
  static QString windowStatePath();

 protected:
  // Hands the close to the session: hide to the tray, or ask and quit.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Connected to the QR button's clicked signal. A plain member connected by
  // pointer: as a slot its "on_" name would make uic's connectSlotsByName
  // warn on every start.
  void on_btn_qr();

  void buildWindow();
  void setupTabWidget();
  // Puts the QR button where the tab bar puts a button of its first tab.
  void placeQrButton();
  void setupActivity();
  // Shows the session's library problem (Session::library_problem) as an
  // open problem of its own, or ends it when `text` is empty.
  void showLibraryProblem(const QString& text);
  void restoreWindowState();

  host::Session& host_;
  Ui::MainWindow* ui;
  QTabWidget* tab_widget_ = nullptr;
  std::unique_ptr<CustomTabStyle> tab_style_;
  DesktopSession* session_ = nullptr;
  AlbumPanel* album_panel_ = nullptr;
  ActivityBar* activity_bar_ = nullptr;
  PhoneQuestionBar* phone_question_ = nullptr;
  SettingsPanel* settings_panel_ = nullptr;
  SecondCopyView* second_copy_ = nullptr;
  LibraryRestoreOffer* library_restore_ = nullptr;
  std::unique_ptr<Notifier> notifier_;
  QToolButton* qr_button_ = nullptr;
};

}  // namespace tavri::app
