#pragma once
// The main window: a fixed 700 x 340 window whose client area is one tab
// widget with its tabs in a column on the left: a disabled tab carrying the
// QR button, the album panel and the settings panel.
// User-interface thread only.

#include <QMainWindow>

#include <memory>

class CustomTabStyle;
class QTabWidget;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Builds the window (buildWindow) and then carries out the start-up duties
  // (startServices): waits for a local IPv4 address, creates the data folder,
  // starts the server on port 21575, sets the pairing token and starts the
  // thumbnail worker. A port in use or a token that cannot be made ends the
  // process with status 0.
  explicit MainWindow(QWidget* parent = nullptr);

  // Builds the window only, without the start-up duties (the server is
  // created and its configuration loaded, but nothing is started).
  struct WithoutStartup {};
  MainWindow(WithoutStartup, QWidget* parent = nullptr);

  // Stops and joins the thumbnail worker before any widget goes away.
  ~MainWindow() override;

  QTabWidget* tabWidget() const { return tab_widget_; }

 private:
  // Connected to the QR button's clicked signal. A plain member connected by
  // pointer: as a slot its "on_" name would make uic's connectSlotsByName
  // warn on every start.
  void on_btn_qr();

  void buildWindow();
  void setupTabWidget();
  static void startServices();

  Ui::MainWindow* ui;
  QTabWidget* tab_widget_ = nullptr;
  std::unique_ptr<CustomTabStyle> tab_style_;
};
