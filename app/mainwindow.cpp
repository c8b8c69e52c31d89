#include "app/mainwindow.h"

#include "app/log_category.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QStyleOptionTab>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdlib>

#include "app/activity_bar.h"
#include "app/album_marks.h"
#include "app/album_panel.h"
#include "app/custom_tab_style.h"
#include "app/desktop_helpers.h"
#include "app/desktop_session.h"
#include "app/library_restore_offer.h"
#include "app/notifier.h"
#include "app/pairing_dialog.h"
#include "app/phone_question_bar.h"
#include "app/second_copy_view.h"
#include "app/settings_panel.h"
#include "base/clock.h"
#include "base/net.h"
#include "base/thread.h"
#include "host/app_paths.h"
#include "host/backup_activity.h"
#include "host/session.h"
#include "ui_mainwindow.h"

namespace tavri::app {

MainWindow::MainWindow(host::Session& session, QWidget* parent) : MainWindow(session, SessionOptions(), parent) {}

MainWindow::MainWindow(host::Session& session, const SessionOptions& options, QWidget* parent)
    : QMainWindow(parent), host_(session), ui(new Ui::MainWindow) {
  buildWindow();
  session_ = new DesktopSession(this, host_, options);
  second_copy_->setSession(session_);
  connect(session_, &DesktopSession::libraryMoved, album_panel_, &AlbumPanel::refreshAlbum);
  session_->start();
}

MainWindow::MainWindow(host::Session& session, WithoutStartup, QWidget* parent)
    : QMainWindow(parent), host_(session), ui(new Ui::MainWindow) {
  buildWindow();
}

MainWindow::~MainWindow() {
  if (isVisible()) saveWindowState();
  delete ui;
  // The tab bar must go before the style it paints with. Neither it nor the
  // QR button on it is watched while the tab widget is taken apart: the
  // filter would call into a half-destroyed tab widget.
  QTabWidget* tabs = tab_widget_;
  tab_widget_ = nullptr;
  tabs->tabBar()->removeEventFilter(this);
  if (qr_button_ != nullptr) qr_button_->removeEventFilter(this);
  qr_button_ = nullptr;
  delete tabs;
}

void MainWindow::buildWindow() {
  ui->setupUi(this);
  setMinimumSize(700, 340);
  resize(700, 340);
  setWindowTitle(tr("appname"));
  setupTabWidget();
  setCentralWidget(tab_widget_);
  setupActivity();
  restoreWindowState();
}

QString MainWindow::windowStatePath() { return QString::fromStdString(host::app_data_path("window.ini")); }

void MainWindow::saveWindowState() const {
  QSettings settings(windowStatePath(), QSettings::IniFormat);
  settings.setValue("window/geometry", saveGeometry());
  settings.setValue("window/albumSplit", album_panel_->splitterState());
  settings.sync();
}

void MainWindow::restoreWindowState() {
  QSettings settings(windowStatePath(), QSettings::IniFormat);
  const QByteArray geometry = settings.value("window/geometry").toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
  album_panel_->restoreSplitterState(settings.value("window/albumSplit").toByteArray());
}

host::BackupActivity* MainWindow::backupActivity() const { return &host_.activity(); }

void MainWindow::setupActivity() {
  activity_bar_ = new ActivityBar(host_);
  ui->statusbar->addWidget(activity_bar_, 1);
  // A new phone asking for a user key that is someone's: above the activity.
  phone_question_ = new PhoneQuestionBar(host_);
  ui->statusbar->insertWidget(0, phone_question_, 2);
  notifier_ = std::make_unique<DBusNotifier>();
  connect(&host_.activity(), &host::BackupActivity::backupEnded, this, [this](const host::BackupSummary& summary) {
    if ((summary.files > 0 || summary.failed > 0) && notifier_)
      notifier_->notify(tr("appname"), backup_notification_body(summary));
  });
  second_copy_ = new SecondCopyView(host_, settings_panel_, ui->statusbar, activity_bar_, this);
  // A lost or new empty disk: the whole library back from the second copy.
  library_restore_ = new LibraryRestoreOffer(host_, ui->statusbar, activity_bar_, this);
  // Damaged or removed files: in the problems and as a mark on their album.
  new AlbumMarks(host_.check(), host_.config(), album_panel_->findChild<QTreeWidget*>("treeWidget"), activity_bar_,
                 this);
  connect(album_panel_, &AlbumPanel::pairingRequested, this, &MainWindow::on_btn_qr);
  connect(album_panel_, &AlbumPanel::folderProblem, activity_bar_,
          [this](const QString& path) { activity_bar_->addProblem(tr("error_folder").arg(path)); });
  // The album folder that is not there: one open problem (and so the tray's
  // mark) until the session finds it back. One still open from the last run
  // ends here when the folder is there now.
  connect(&host_, &host::Session::libraryProblemChanged, this, &MainWindow::showLibraryProblem);
  showLibraryProblem(QString::fromStdString(host_.library_problem()));
}

void MainWindow::showLibraryProblem(const QString& text) {
  if (text.isEmpty()) {
    activity_bar_->clearProblems(problem_cause::album_folder_missing());
    return;
  }
  activity_bar_->addProblem(tr("error_album_folder_missing").arg(QString::fromStdString(host_.root())),
                            problem_cause::album_folder_missing());
}

void MainWindow::setNotifier(std::unique_ptr<Notifier> notifier) { notifier_ = std::move(notifier); }

void MainWindow::setupTabWidget() {
  tab_widget_ = new QTabWidget();
  tab_widget_->setObjectName("tabWidget");
  base::log::debug(lcWindow, "WxH: %d %d", width(), height() - ui->statusbar->height());

  tab_style_ = std::make_unique<CustomTabStyle>();
  tab_widget_->tabBar()->setStyle(tab_style_.get());
  tab_widget_->setElideMode(Qt::ElideNone);
  tab_widget_->setTabPosition(QTabWidget::West);
  tab_widget_->setStyleSheet(
      "QTabWidget::pane{background-color:#FFF;border-left: none;}"
      "QTabWidget::tab-bar{alignment:left;background-color:white}");

  // The QR button lies over the (disabled) first tab as a child of the tab
  // widget, not as a tab button of the tab bar: the tab bar lists only its
  // tabs to screen readers, the tab widget lists its children, the button
  // too. It is placed where the tab bar would put a tab button of tab 0
  // (placeQrButton), so it looks the same.
  auto* btn_qr = new QToolButton(tab_widget_);
  btn_qr->setObjectName("btn_qr");
  btn_qr->setText(tr("main_tab_qr"));
  auto* qr_page = new QLabel(QString());
  qr_page->setAccessibleName(tr("main_tab_qr"));
  tab_widget_->addTab(qr_page, QString());
  tab_widget_->setTabEnabled(0, false);
  tab_widget_->tabBar()->setAccessibleTabName(0, tr("main_tab_qr"));
  btn_qr->setFixedSize(100, 38);
  btn_qr->setStyleSheet("margin:0px;border:0px solid;color:#5D5D5D;font-size:12px;");
  btn_qr->setFocusPolicy(Qt::StrongFocus);
  btn_qr->setAccessibleName(tr("qr_button_name"));
  btn_qr->setAccessibleDescription(tr("qr_button_description"));
  btn_qr->installEventFilter(this);
  qr_button_ = btn_qr;
  tab_widget_->tabBar()->installEventFilter(this);
  connect(btn_qr, &QToolButton::clicked, this, &MainWindow::on_btn_qr);

  album_panel_ = new AlbumPanel(host_);
  auto* albums = album_panel_;
  auto* settings = new SettingsPanel(host_);
  settings_panel_ = settings;
  tab_widget_->addTab(albums, tr("main_tab_backup"));
  tab_widget_->addTab(settings, tr("main_tab_option"));
  albums->setAccessibleName(tr("main_tab_backup"));
  settings->setAccessibleName(tr("main_tab_option"));
  connect(settings, &SettingsPanel::rootChanged, albums, &AlbumPanel::refreshAlbum);
  connect(settings, &SettingsPanel::pairingReset, this, &MainWindow::openPairingDialog);
  tab_widget_->setCurrentIndex(1);
  // The tabs' tool tips are their descriptions for screen readers too.
  tab_widget_->setTabToolTip(0, tr("qr_button_description"));
  tab_widget_->setTabToolTip(1, tr("main_tab_backup_description"));
  tab_widget_->setTabToolTip(2, tr("main_tab_option_description"));
  // The tab bar's own scroll buttons (shown only when the tabs do not fit).
  for (QToolButton* scroll : tab_widget_->tabBar()->findChildren<QToolButton*>())
    scroll->setAccessibleDescription(tr("main_tab_scroll_description"));
  // Tab goes from the QR button to the tabs, as they lie top to bottom.
  QWidget::setTabOrder(btn_qr, tab_widget_->tabBar());
  placeQrButton();
}

void MainWindow::placeQrButton() {
  if (tab_widget_ == nullptr || qr_button_ == nullptr) return;
  QTabBar* bar = tab_widget_->tabBar();
  QStyleOptionTab tab;
  tab.initFrom(bar);
  tab.state &= ~QStyle::State_Enabled;
  tab.rect = bar->tabRect(0);
  tab.shape = bar->shape();
  tab.position = QStyleOptionTab::Beginning;
  tab.rightButtonSize = qr_button_->size();
  const QRect place = bar->style()->subElementRect(QStyle::SE_TabBarTabRightButton, &tab, bar);
  qr_button_->move(bar->mapTo(tab_widget_, place.topLeft()));
  qr_button_->raise();
}

void MainWindow::on_btn_qr() {
  base::log::debug(lcWindow, "on_btn_qr");
  openPairingDialog();
}

PairingDialog* MainWindow::openPairingDialog() {
  // Each phone paired from the window gets a code of its own.
  std::function<PairingValues()> source;
  if (!new_phone_source(host_, &source)) {
    QMessageBox::warning(this, tr("appname"), tr("pairing_new_phone_failed"));
    return nullptr;
  }
  auto* dialog = new PairingDialog(source);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
  const QRect around = isVisible() ? geometry() : QGuiApplication::primaryScreen()->availableGeometry();
  dialog->move(around.center() - dialog->rect().center() - QPoint(0, 30));
  return dialog;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (tab_widget_ != nullptr && watched == tab_widget_->tabBar() &&
      (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    // The tab bar lays its tabs out in its own handler, after this filter.
    QMetaObject::invokeMethod(this, &MainWindow::placeQrButton, Qt::QueuedConnection);
  }
  // The QR button's own style sheet draws no frame; while it has the focus
  // it gets one, so that the keyboard's place is seen.
  if (watched == qr_button_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    const QString plain = "margin:0px;border:0px solid;color:#5D5D5D;font-size:12px;";
    qr_button_->setStyleSheet(event->type() == QEvent::FocusIn ? plain + "border:1px dotted #5D5D5D;" : plain);
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  saveWindowState();
  if (session_ == nullptr) {
    QMainWindow::closeEvent(event);
    return;
  }
  session_->handleClose(event);
}

}  // namespace tavri::app
