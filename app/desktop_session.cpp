/*
 * Keeps a host session running for the main window, driven by one repeating timer: each tick makes
 * the tray icon if it is still lacking, tries the start again while running_ is false, then brings
 * banner and tray in line with the network. Message boxes and the move window run event loops of
 * their own, in which ticks go on arriving, so port_message_open_ and moving_ hold back a second
 * start meanwhile. quit() sets quitting_ before anything else, so that a close event or a start
 * waiting behind a move sees that the program is ending.
 */
#include "app/desktop_session.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>

#include "app/activity_bar.h"
#include "app/album_panel.h"
#include "app/library_move_dialog.h"
#include "app/mainwindow.h"
#include "app/notifier.h"
#include "app/old_libraries.h"
#include "app/pairing_dialog.h"
#include "app/phone_question_bar.h"
#include "app/tray.h"
#include "base/clock.h"
#include "base/net.h"
#include "base/thread.h"
#include "host/app_paths.h"
#include "host/backup_activity.h"
#include "host/catalogue_service.h"
#include "host/library.h"
#include "host/library_move.h"
#include "host/port_owner.h"
#include "host/session.h"

namespace tavri::app {

namespace {

const char kHintShownKey[] = "tray/background_hint_shown";
const char kPausedKey[] = "receiving/paused";
const char kExpandedKey[] = "albums/expanded";

// What tavri-server (started by hand or as the user service) shows: the token
// in the shared data folder and this computer's address, with its port.
PairingValues service_pairing_values(int port) {
  PairingValues v;
  char ip[16] = {};
  const uint32_t addr = base::net::local_ipv4();
  if (addr != 0 && base::net::format_ipv4(addr, ip, sizeof ip) == 0) v.ip = ip;
  v.port = port;
  host::read_token(host::app_data_path("token.txt"), v.token);
  return v;
}

}  // namespace

// The window is the QObject parent and so deletes this object. The timer is only set up here;
// nothing is tried before start().
DesktopSession::DesktopSession(MainWindow* window, host::Session& session, const SessionOptions& options)
    : QObject(window), window_(window), host_(session), options_(options), timer_(new QTimer(this)) {
  timer_->setInterval(options_.retry_ms);
  connect(timer_, &QTimer::timeout, this, &DesktopSession::tick);
  // Paused stays paused across a restart, until the person resumes.
  host_.set_paused(QSettings().value(kPausedKey, false).toBool());

  // The no-network text on the Photos tab, at the foot of the album tree.
  QWidget* photos = window_->tabWidget()->widget(1);
  // A child of the tab's page, so it comes and goes with that tab. Its own visibility is left to
  // updateNetwork().
  banner_ = new QLabel(photos);
  banner_->setObjectName("label_no_network");
  banner_->setGeometry(10, 252, 581, 50);
  banner_->setWordWrap(true);
  banner_->setAlignment(Qt::AlignCenter);
  banner_->setStyleSheet("background-color:#FFF4CE;color:#5D4200;border:1px solid #E5C76B;padding:4px;");
  banner_->setText(no_network_text());
  banner_->hide();
  // The album tree opens as it was left.
  AlbumPanel* albums = window_->albumPanel();
  // Restored before expansionChanged is connected, so that opening the saved keys does not write
  // the setting back.
  albums->expandKeys(QSettings().value(kExpandedKey).toStringList());
  connect(albums, &AlbumPanel::expansionChanged, this,
          [albums] { QSettings().setValue(kExpandedKey, albums->expandedKeys()); });
  ActivityBar* bar = window_->activityBar();
  connect(bar, &ActivityBar::problemAdded, this, [this](const QString& text) {
    // The status bar shows it while the window is in view.
    if ((!window_->isVisible() || window_->isMinimized()) && window_->notifier() != nullptr)
      window_->notifier()->notify(QCoreApplication::translate("MainWindow", "appname"), text);
  });
  // A new phone's question, likewise: the window asks it, a notification
  // points there.
  connect(window_->phoneQuestion(), &PhoneQuestionBar::questionAsked, this, [this](const QString& text) {
    if ((!window_->isVisible() || window_->isMinimized()) && window_->notifier() != nullptr)
      window_->notifier()->notify(QCoreApplication::translate("MainWindow", "appname"), text);
  });
  connect(bar, &ActivityBar::openProblemsChanged, this, [this](int open, const QString& latest) {
    // Tested at each signal, because the icon may be made by a later tick. ensureTray() hands a
    // new icon the problems it missed.
    if (tray_ != nullptr) tray_->setProblems(open, latest);
  });
  ensureTray();
}

DesktopSession::~DesktopSession() = default;

void DesktopSession::setPaused(bool paused) {
  host_.set_paused(paused);
  QSettings().setValue(kPausedKey, paused);
  if (tray_ != nullptr) tray_->setPaused(paused);
}

// The timer keeps going after a successful start, since tick() also follows the address and waits
// for a tray. With the default of 3000 ms a change shows after about three seconds.
void DesktopSession::start() {
  tryStart();
  updateNetwork();
  timer_->start();
}

// Minimized with a tray icon shows nothing at all: the icon, made in the constructor when a tray
// was there, is the way to the window.
void DesktopSession::showInitially(bool minimized) {
  if (!minimized) {
    window_->show();
  } else if (tray_ == nullptr) {
    window_->showMinimized();
  }
}

// The tray comes first, so that an icon made in this tick gets its network state from
// updateNetwork() at once.
void DesktopSession::tick() {
  ensureTray();
  if (!running_) tryStart();
  updateNetwork();
}

// Called by tryStart() after each successful start, with running_ already set. When the last
// backups cannot be read the activity bar is left as it is.
void DesktopSession::servicesStarted() {
  std::vector<host::BackupSummary> last;
  if (host_.catalogue().last_backups(&last) == 0) window_->activityBar()->showLastBackups(last);
  // A move that stopped or failed is offered once, beside the window.
  LibraryMoveDialog::offerPending(host_, window_, [this] { emit libraryMoved(); });
  // A catalogue found unreadable: the problems say how it was replaced, and
  // after a rebuild that the digests now taken are of the files as found.
  switch (host_.catalogue().opened()) {
    case store::Catalogue::Opened::kRestoredFromCopy:
      window_->activityBar()->addProblem(tr("catalogue_restored_from_copy"));
      break;
    case store::Catalogue::Opened::kRebuilt:
      window_->activityBar()->addProblem(tr("catalogue_rebuilt"));
      break;
    case store::Catalogue::Opened::kExisting:
    case store::Catalogue::Opened::kCreated:
      break;
  }
}

// Safe to call at any time on the interface thread: it returns at once while the services run,
// while a port or token message is pending or open, and while a move goes on.
void DesktopSession::tryStart() {
  if (running_ || port_message_open_ || moving_) return;
  if (!move_checked_) {
    // A move of the library cut short goes on first, in its window; the
    // services start when it has ended.
    move_checked_ = true;
    if (host::move_pending_at_start()) {
      // Set before the call is queued, so that a tick arriving in between cannot start the
      // services ahead of the move.
      moving_ = true;
      QTimer::singleShot(0, this, &DesktopSession::continueMove);
      return;
    }
  }
  switch (host_.start()) {
    case host::ServiceStart::kStarted:
      running_ = true;
      servicesStarted();
      break;
    // Nothing to do here: running_ stays false, so the next tick tries again, and updateNetwork()
    // sees to the banner.
    case host::ServiceStart::kNoNetwork:
      break;
    case host::ServiceStart::kPortInUse:
      // Asked from the event loop, so that Quit can end it.
      port_message_open_ = true;
      // The flag set above holds back every tick's start until "try again" clears it in
      // explainPortInUse().
      QTimer::singleShot(0, this, &DesktopSession::explainPortInUse);
      break;
    case host::ServiceStart::kListenFailed:
      break;
    case host::ServiceStart::kNoToken:
      // The message box, then the program ends as it always did for this.
      port_message_open_ = true;
      host_.show_message(host::cant_gen_token_text());
      // The first start may run before the event loop does, when exit() would have no effect;
      // queued, it runs inside the loop.
      QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
      break;
  }
}

void DesktopSession::continueMove() {
  host::MoveJournal j;
  // A move that was cancelled or failed, or whose target folder is gone, is not continued here;
  // the services then start straight away.
  if (host::read_move_journal(&j) && !j.cancelled && !j.failed && QDir(QString::fromStdString(j.to_root)).exists()) {
    LibraryMoveDialog::run(host_, window_->isVisible() ? window_ : nullptr, QString::fromStdString(j.from_root),
                           QString::fromStdString(j.to_root), nullptr);
    keep_old_library(QString::fromStdString(host::data_folder_of(j.from_root)));
    emit libraryMoved();
  }
  moving_ = false;
  // quit() may have run inside the move window's event loop and stopped the session, which a start
  // here would bring up again.
  if (!quitting_) tryStart();
}

// Before the services run, the computer's own address stands in for the session's. While the port
// message is open network_ is false, yet the banner stays hidden and the tray is told true: the
// message already says what is wrong, and it is not the network.
void DesktopSession::updateNetwork() {
  bool network = false;
  if (running_) {
    host_.refresh_local_ip();
    network = !host_.local_ip().empty();
  } else {
    network = base::net::local_ipv4() != 0 && !port_message_open_;
  }
  banner_->setVisible(!network && !port_message_open_);
  if (tray_ != nullptr) tray_->setNetwork(network || port_message_open_);
  network_ = network;
}

// Does nothing once the icon exists, so each tick may call it; a desktop whose tray appears late
// still gets an icon. The new icon is given the current pause state and problems, as it heard no
// earlier signals.
void DesktopSession::ensureTray() {
  if (tray_ != nullptr || !options_.use_tray || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new TrayIcon(this);
  tray_->setPaused(host_.paused());
  tray_->setProblems(window_->activityBar()->openProblems(), window_->activityBar()->latestOpenProblem());
  // Without this, hiding the window to the tray could end the program as the last window closed.
  QApplication::setQuitOnLastWindowClosed(false);
  connect(tray_, &TrayIcon::showRequested, this, &DesktopSession::showWindow);
  connect(tray_, &TrayIcon::pairingRequested, this, &DesktopSession::showPairingCode);
  connect(tray_, &TrayIcon::quitRequested, this, [this] {
    if (confirmQuit()) quit();
  });
  connect(tray_, &TrayIcon::pausedChanged, this, &DesktopSession::setPaused);
}

// Names the first upload and counts the others: with three running, the text gets the first one's
// user and file and the number 2. The empty string is what tells confirmQuit() not to ask.
QString DesktopSession::uploadQuestion() const {
  const QList<host::UploadState> uploads = host_.activity().uploads();
  if (uploads.empty()) return QString();
  const QString user = uploads.front().user;
  const QString file = uploads.front().name;
  if (uploads.size() == 1) return tr("quit_during_upload").arg(user, file);
  return tr("quit_during_uploads").arg(user, file).arg(static_cast<int>(uploads.size() - 1));
}

void DesktopSession::handleClose(QCloseEvent* event) {
  // The program is already ending, so the close goes through without a question.
  if (quitting_) {
    event->accept();
    return;
  }
  // An icon that exists but is not visible does not count: the hidden window could not be brought
  // back from it.
  if (tray_ != nullptr && tray_->icon()->isVisible()) {
    event->ignore();
    window_->hide();
    QSettings settings;
    if (!settings.value(kHintShownKey, false).toBool()) {
      // Stored under its key so that the hint appears on the first hide only, also across
      // restarts.
      settings.setValue(kHintShownKey, true);
      tray_->notify(tr("background_title"), tr("background_text"));
    }
    return;
  }
  if (!confirmQuit()) {
    event->ignore();
    return;
  }
  event->accept();
  quit();
}

// Returns true at once when no upload runs. Otherwise it blocks in the box's own event loop, where
// ticks and upload changes are still handled.
bool DesktopSession::confirmQuit() {
  const QString question = uploadQuestion();
  if (question.isEmpty()) return true;
  // A hidden window is not used as parent, so the box stands on its own when asked from the tray.
  QMessageBox box(window_->isVisible() ? window_ : nullptr);
  box.setObjectName("quit_during_upload");
  box.setIcon(QMessageBox::Question);
  box.setWindowTitle(QCoreApplication::translate("MainWindow", "appname"));
  box.setText(question);
  QPushButton* quit = box.addButton(tr("quit"), QMessageBox::DestructiveRole);
  QPushButton* keep = box.addButton(tr("keep_running"), QMessageBox::RejectRole);
  quit->setObjectName("quit");
  keep->setObjectName("keep_running");
  // Enter keeps the program running; stopping an upload takes a deliberate choice.
  box.setDefaultButton(keep);
  // The question is about uploads that are running: it follows them, and once
  // the last one has ended there is nothing left to lose, so it goes and the
  // program quits as asked.
  bool ended = false;
  // The lambda refers to locals of this call, so the connection must not outlive it: it is cut
  // after exec(), and has the box as its context besides.
  QMetaObject::Connection follow = connect(&host_.activity(), &host::BackupActivity::changed, &box, [&] {
    const QString now = uploadQuestion();
    if (now.isEmpty()) {
      ended = true;
      box.done(QMessageBox::Cancel);
    } else if (now != box.text()) {
      box.setText(now);
    }
  });
  box.exec();
  disconnect(follow);
  // done() called from the lambda is not a click on the quit button, so ended carries that case.
  return ended || box.clickedButton() == quit;
}

// The order matters: the timer stops first so that no tick starts the session again, and a running
// move, which works with the session, is interrupted and its thread joined before the session
// stops.
void DesktopSession::quit() {
  quitting_ = true;
  timer_->stop();
  if (LibraryMoveDialog* move = LibraryMoveDialog::running()) move->interrupt();
  if (pairing_ != nullptr) pairing_->close();
  host_.stop();
  running_ = false;
  window_->hide();
  QCoreApplication::exit(0);
}

void DesktopSession::showWindow() {
  if (window_->isMinimized()) {
    window_->showNormal();
  } else {
    window_->show();
  }
  window_->raise();
  window_->activateWindow();
}

// pairing_ is a QPointer and turns null when the dialog is deleted, so the next request opens a
// new one instead of raising a dead one.
void DesktopSession::showPairingCode() {
  if (pairing_ != nullptr) {
    pairing_->raise();
    pairing_->activateWindow();
    return;
  }
  pairing_ = window_->openPairingDialog();
}

// Runs with port_message_open_ set, which stays set until "try again" is chosen. Reading the
// pairing code therefore leads back to this question rather than to a start.
void DesktopSession::explainPortInUse() {
  // The port the start tried.
  const int port = host_.port();
  const host::PortOwner owner = host::find_port_owner(port);
  const bool ours = owner.name == "tavri-server";
  QString text;
  if (ours && owner.unit == "tavri-server.service") {
    text = tr("port_held_by_service").arg(port);
  } else if (ours) {
    text = tr("port_held_by_server").arg(port).arg(owner.pid);
  } else {
    text = QCoreApplication::translate("QWidget", "address_in_use");
  }
  QMessageBox box(window_->isVisible() ? window_ : nullptr);
  box.setObjectName("port_in_use");
  box.setIcon(QMessageBox::Information);
  box.setWindowTitle(QCoreApplication::translate("MainWindow", "appname"));
  box.setText(text);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QPushButton* show_code = nullptr;
  if (ours) {
    show_code = box.addButton(tr("show_service_code"), QMessageBox::ActionRole);
    show_code->setObjectName("show_service_code");
  }
  QPushButton* retry = box.addButton(tr("try_again"), QMessageBox::AcceptRole);
  retry->setObjectName("try_again");
  QPushButton* quit_button = box.addButton(tr("quit"), QMessageBox::RejectRole);
  quit_button->setObjectName("quit");
  box.setDefaultButton(retry);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  if (show_code != nullptr && clicked == show_code) {
    // The port is captured by value, as the dialog is shown without blocking and outlives this
    // call.
    auto* dialog = new PairingDialog([port] { return service_pairing_values(port); });
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName("service_pairing");
    connect(dialog, &QDialog::finished, this,
            [this] { QTimer::singleShot(0, this, &DesktopSession::explainPortInUse); });
    dialog->show();
    return;
  }
  if (clicked == retry) {
    // Cleared first, or tryStart() would return at its guard. If the port is still held,
    // tryStart() sets it again and queues a new message.
    port_message_open_ = false;
    tryStart();
    updateNetwork();
    return;
  }
  // Reached by the quit button and by Escape, which Qt maps to the only button with the reject
  // role.
  quit();
}

}  // namespace tavri::app
