#pragma once
// What keeps the desktop program's backups running: starts the host's
// session without ever blocking the window (no network yet: the window opens,
// says so, and the start is tried again every few seconds), follows the local
// address, keeps the tray icon, decides what closing the window means (hide to
// the tray; without a tray, ask first while an upload is in progress) and
// quits cleanly (worker and server stopped, an unfinished upload discarded).
// While the window is hidden a new problem comes as a notification; open
// problems mark the tray icon. Once the services run, each user's last
// backup is read from the history and shown. The album tree opens expanded
// as it was left.
// A port held by tavri-server is explained, with its pairing code on request.
// User-interface thread only.

#include <QObject>
#include <QPointer>
#include <QString>

class QCloseEvent;
class QLabel;
class QTimer;

namespace tavri::host {
class Session;
}

namespace tavri::app {

class MainWindow;
class PairingDialog;
class TrayIcon;

struct SessionOptions {
  int retry_ms = 3000;   // network and tray checks
  bool use_tray = true;  // false: behave as if there were no tray
};

class DesktopSession : public QObject {
  Q_OBJECT
 public:
  // Keeps `session` (which outlives this object) running for `window`, its
  // parent.
  DesktopSession(MainWindow* window, host::Session& session, const SessionOptions& options);
  ~DesktopSession() override;

  // First start attempt (never blocks) and the retry timer. A session the
  // caller started already counts as started.
  void start();
  // --minimized: stays hidden in the tray, or minimised without one.
  void showInitially(bool minimized);

  // MainWindow::closeEvent hands every close here.
  void handleClose(QCloseEvent* event);
  // True when nothing is being received, or the user agreed to stop it.
  bool confirmQuit();
  // Stops the session (Session::stop: the backups in progress end into the
  // history, the second copy stops) and leaves the event loop with status 0.
  void quit();

  void showWindow();
  void showPairingCode();
  // Pauses or resumes receiving (Session::set_paused), remembered across
  // restarts, and shows it in the tray.
  void setPaused(bool paused);

  bool servicesRunning() const { return running_; }
  bool hasNetwork() const { return network_; }
  TrayIcon* tray() const { return tray_; }
  QLabel* noNetworkBanner() const { return banner_; }
  // The question asked before quitting during an upload, or empty when none runs.
  QString uploadQuestion() const;

 signals:
  // A move of the library cut short was continued at start.
  void libraryMoved();

 private:
  void tick();
  void tryStart();
  void updateNetwork();
  void ensureTray();
  void explainPortInUse();
  void servicesStarted();
  // Continues the move the journal names (host/library_move.h), then starts
  // the services.
  void continueMove();

  MainWindow* window_;
  host::Session& host_;
  SessionOptions options_;
  QTimer* timer_;
  TrayIcon* tray_ = nullptr;
  QLabel* banner_ = nullptr;
  QPointer<PairingDialog> pairing_;
  bool running_ = false;
  bool network_ = false;
  bool quitting_ = false;
  bool port_message_open_ = false;
  bool move_checked_ = false;
  bool moving_ = false;
};

}  // namespace tavri::app
