#pragma once
// The icon in the system tray while the program runs in the background, with
// its menu: Show window, Pairing code, Pause / Resume receiving, Quit. The
// icon and its tool tip show when receiving is paused, there is no network,
// or problems are open (a mark on the icon, the newest problem in the tip).
// User-interface thread only; build it only where
// QSystemTrayIcon::isSystemTrayAvailable().

#include <QObject>
#include <QString>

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

  // Paused state (Session::set_paused) and network state shown by the icon.
  void setPaused(bool paused);
  void setNetwork(bool has_network);
  // `open` problems, the newest `latest`; 0 takes the mark away.
  void setProblems(int open, const QString& latest);
  // What the icon's mark shows now.
  enum class Badge { kNone, kPaused, kNoNetwork, kProblem };
  Badge badge() const;
  // A further line of the tool tip (the second copy's state); empty: none.
  void setDetail(const QString& detail);
  QString detail() const { return detail_; }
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
  int problems_ = 0;
  QString latest_problem_;
  QString detail_;
};

}  // namespace tavri::app
