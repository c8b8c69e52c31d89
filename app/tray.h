#pragma once
// The icon in the system tray while the program runs in the background, with
// its menu: Show window, Pairing code, Pause / Resume receiving, Quit. The
// icon and its tool tip show when receiving is paused or there is no network.
// User-interface thread only; build it only where
// QSystemTrayIcon::isSystemTrayAvailable().

#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tavri::app {

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }
  QAction* pauseAction() const { return pause_; }

  // Paused state (Server::SetPaused) and network state shown by the icon.
  void setPaused(bool paused);
  void setNetwork(bool has_network);
  // A balloon (desktop notification) from the icon.
  void notify(const QString& title, const QString& text);

 signals:
  void showRequested();
  void pairingRequested();
  void quitRequested();
  void pausedChanged(bool paused);

 private:
  void update();

  QSystemTrayIcon* icon_;
  QMenu* menu_;
  QAction* show_;
  QAction* pairing_;
  QAction* pause_;
  QAction* quit_;
  bool paused_ = false;
  bool network_ = true;
};

}  // namespace tavri::app
