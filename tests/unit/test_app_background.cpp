// The desktop program's session and settings, offscreen, against a real
// server on a free port: closing without a tray (ask during an upload, Quit
// discards it), the start-at-login entry, a root change from the settings
// panel, a new pairing code taken by the running server, a folder that no
// file manager opens, a port held by tavri-server. There is no tray
// offscreen (see test_app_tray.cpp).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTranslator>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "app/autostart.h"
#include "app/desktop_session.h"
#include "app/mainwindow.h"
#include "app/pairing_dialog.h"
#include "app/settings_panel.h"
#include "app/translation.h"
#include "base/clock.h"
#include "base/net.h"
#include "base/thread.h"
#include "host/backup_activity.h"
#include "host/port_owner.h"
#include "host/session.h"
#include "tests/support/app_env.h"
#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/waits.h"

using namespace tavri;

namespace {

// Null until Env::SetUp has run. Installing a translator gives the application no ownership of it,
// so the object must stay alive as long as tests compare English texts.
QTranslator* g_en = nullptr;

// Gives the whole test program one album root, configuration folder and runtime folder under
// base(), and English texts. Tests reach the shared session through g_env, so a token or root that
// one test sets there is still set for the next.
class Env : public AppTestEnv {
 public:
  Env() : AppTestEnv("tavri-app-background", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/true}) {}
  void SetUp() override {
    AppTestEnv::SetUp();
    // The start-at-login entry is written under this folder, so the tests create and delete
    // base()/config/autostart/tavri-assistant.desktop and not the entry of the person who runs
    // them.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(base() + "/config"));
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(base() + "/run"));
    g_en = new QTranslator();
    // A failed load returns from here before the translator is installed; the checks on displayed
    // texts depend on this catalogue.
    ASSERT_TRUE(app::load_catalogue(*g_en, "en_US"));
    QCoreApplication::installTranslator(g_en);
  }
};

// Registered while globals are initialised, so it is in place before the tests run. GoogleTest
// owns the object and deletes it; this pointer is only for reaching it.
Env* const g_env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

// Runs the event loop until `pred` holds (bounded).
bool spin_until(const std::function<bool()>& pred, int ms = 20000) {
  // The bound is handed on in whole seconds: 20000 becomes 20 and 5000 becomes 5, but a value
  // below 1000 would be cut to 0.
  return wait_for(
      [&] {
        // Events come before the predicate, so a state that changes through a queued signal or a
        // timer is seen in the same round. Each round spends at most about 10 ms on events.
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        return pred();
      },
      ms / 1000);
}

// Answers the next modal box named `name` by clicking its button `button`,
// recording the box's text; polls from the event loop that the box runs.
struct BoxAnswer {
  // Stays empty when no matching box was met. Text is copied out because the box may be gone by
  // the time the test looks.
  QString text;
  // The path dialog test, which has no message box, keeps the content of the path field here.
  QString informative;
  // Tells an unanswered question from one with an empty text; one test relies on it staying false.
  bool seen = false;
};
// Call it before the action that opens the box: that action does not return until the box is
// closed, so only a timer already running can answer it. `out` has to stay valid until the timer
// has met its box.
void answer_box(const QString& name, const QString& button, BoxAnswer* out) {
  auto* timer = new QTimer();
  // Captured by value, since this function has returned long before the first tick; only the
  // pointed-to BoxAnswer is shared with the test.
  QObject::connect(timer, &QTimer::timeout, [=] {
    // The cast gives null both when no modal widget is open and when it is another kind of window,
    // and the timer then tries again at its next tick.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || box->objectName() != name) return;
    out->seen = true;
    out->text = box->text();
    out->informative = box->informativeText();
    // Stopped before the click, so one call answers one box. Deletion is deferred because the
    // timer is still emitting the signal that runs this code.
    timer->stop();
    timer->deleteLater();
    // Without the wanted button the box is closed anyway, so a renamed button shows up as a failed
    // check and not as a test that hangs in the box's event loop.
    if (auto* b = box->findChild<QPushButton*>(button)) {
      b->click();
    } else {
      box->done(0);
    }
  });
  timer->start(20);
}

// 1: signed in, 0: refused, -1: the connection ended without an answer.
int sign_in(int port, const std::string& token, const std::string& user = "alice") {
  TClient c(5000);
  if (!c.Connect(port)) return -1;
  if (!c.SendHeaders({{"cmd", "auth"}, {"user", user}, {"token", token}})) return -1;
  std::string block;
  if (!c.ReadHeaderBlock(&block)) return -1;
  // A header block with neither answer also counts as -1.
  if (block.find("authr:1") != std::string::npos) return 1;
  return block.find("authr:0") != std::string::npos ? 0 : -1;
}

// The whole answer to a plain GET of `target`.
std::string http_get(int port, const std::string& target) {
  // A failed connection or send gives an empty string, which fails the status line checks of the
  // callers. The answer is read until the server closes the connection, so no length has to be
  // parsed.
  TClient c(5000);
  std::string got;
  if (!c.Connect(port) || !c.SendRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return got;
  c.ReadUntilClose(&got);
  return got;
}

std::string read_text(const std::string& path) {
  // A file that can't be opened reads as empty, just like an empty one, so callers compare with
  // content they know is not empty. Without the text flag the bytes arrive unchanged, which the
  // comparison with a whole upload needs.
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return std::string();
  return f.readAll().toStdString();
}

bool has_upload_temp(const std::string& album) {
  // Names that begin with a dot are hidden on Unix, so without QDir::Hidden the list would be
  // empty even during an upload. A missing album folder also gives false.
  return !QDir(QString::fromStdString(album)).entryList({".upload-*"}, QDir::Files | QDir::Hidden).isEmpty();
}

// With no tray to live on in, closing the window means quitting, which is the path the close tests
// take.
app::SessionOptions session_without_tray() {
  app::SessionOptions o;
  o.retry_ms = 200;
  o.use_tray = false;
  return o;
}

}  // namespace

// Closes the same window twice during one unfinished upload, first answering to keep running and
// then to quit. Each close() returns only after its question has been answered, so the checks can
// follow it directly.
TEST(AppSession, CloseWithoutTrayDuringAnUploadAsksAndQuitDiscardsIt) {
  // The window's quit stops the session: one of the test's own.
  host::Session session(app_session_options());
  // The port is chosen at start, so it must be read from here; a value of 0 or less means that the
  // server did not start.
  const int port = app_start_session(session);
  ASSERT_GT(port, 0);
  const std::string token = "5a5a5a5a";
  session.token().set(token);
  // Declared after the session it refers to, so it is destroyed first.
  app::MainWindow window(session, session_without_tray());
  window.show();
  QApplication::processEvents();

  TClient push;
  ASSERT_TRUE(push.Connect(port));
  // The header announces 1 << 20 = 1048576 bytes, but the test sends only 2 * 4096 = 8192 in all.
  // The upload can't complete by itself and is still running at both closes.
  ASSERT_TRUE(push.SendHeaders(tclient_push_headers(token, "alice", "private", "holiday", "IMG_0042.HEIC", 1 << 20)));
  ASSERT_TRUE(push.SendRaw(std::string(4096, 'x')));
  host::BackupActivity* activity = window.backupActivity();
  ASSERT_NE(activity, nullptr);
  // The event loop has to run here, as the activity learns of the upload through it; a plain sleep
  // would never see the list change.
  ASSERT_TRUE(spin_until([&] { return !activity->uploads().empty(); }));
  // The temporary file lies in the album folder itself, while a finished picture goes into its raw
  // subfolder. The checks after quitting look at both places.
  const std::string album = session.data_folder() + "/alice/private/holiday";
  EXPECT_TRUE(has_upload_temp(album));

  // Keep running: the window stays and the upload goes on.
  BoxAnswer keep;
  answer_box("quit_during_upload", "keep_running", &keep);
  window.close();
  EXPECT_TRUE(keep.seen);
  EXPECT_EQ(keep.text, "alice is sending IMG_0042.HEIC. Quit and stop the backup?");
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(session.started());
  // More data after the first answer keeps the upload going but far from its end, so the next
  // close has to ask again.
  ASSERT_TRUE(push.SendRaw(std::string(4096, 'y')));

  BoxAnswer quit;
  answer_box("quit_during_upload", "quit", &quit);
  window.close();
  EXPECT_TRUE(quit.seen);
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(session.started());
  EXPECT_TRUE(push.WaitClosed());
  // Discarded means both: no part of the picture is stored under its final name, and no temporary
  // file is left behind.
  EXPECT_FALSE(path_exists(album + "/raw/IMG_0042.HEIC"));
  EXPECT_FALSE(has_upload_temp(album));
  // The end of the upload reaches the activity as a queued event.
  EXPECT_TRUE(spin_until([&] { return activity->uploads().empty(); }));
}

// The question about a running upload goes away when the upload ends: the
// file is stored whole and the program quits as the person asked.
TEST(AppSession, TheQuitQuestionGoesAwayWhenTheUploadEnds) {
  // The window's quit stops the session: one of the test's own.
  host::Session session(app_session_options());
  const int port = app_start_session(session);
  ASSERT_GT(port, 0);
  const std::string token = "5a5a5a5a";
  session.token().set(token);
  app::MainWindow window(session, session_without_tray());
  window.show();
  QApplication::processEvents();

  TClient push;
  ASSERT_TRUE(push.Connect(port));
  // 64 << 10 = 65536 bytes: 4096 go out before the window is closed, and the other 61440 only once
  // the question is on screen.
  const std::string body(64 << 10, 'z');
  ASSERT_TRUE(push.SendHeaders(tclient_push_headers(token, "dora", "private", "walk", "IMG_7.HEIC", body.size())));
  ASSERT_TRUE(push.SendRaw(body.substr(0, 4096)));
  host::BackupActivity* activity = window.backupActivity();
  ASSERT_TRUE(spin_until([&] { return !activity->uploads().empty(); }));

  // While the question is open, the rest of the file arrives.
  bool seen = false;
  // answer_box would click a button, but here nobody may answer: the box has to vanish because the
  // upload has ended. This timer only uses the open box as the signal to send the rest.
  auto* timer = new QTimer();
  QObject::connect(timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The timer keeps ticking while the box is open, so `seen` makes sure the remaining bytes are
    // sent once; a second copy would follow the announced size.
    if (box == nullptr || box->objectName() != "quit_during_upload" || seen) return;
    seen = true;
    push.SendRaw(body.substr(4096));
    push.ShutdownWrite();
  });
  timer->start(20);
  // Returns once the question has gone. The timer is stopped and deleted right after, as its
  // lambda refers to locals of this test.
  window.close();
  timer->stop();
  delete timer;
  EXPECT_TRUE(seen);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(session.started());
  // Comparing all 65536 bytes shows that the part sent before the question and the part sent
  // during it were joined without loss.
  EXPECT_EQ(read_text(session.data_folder() + "/dora/private/walk/raw/IMG_7.HEIC"), body);
}

TEST(AppSession, CloseWithoutTrayAndWithoutUploadQuitsAtOnce) {
  host::Session session(app_session_options());
  ASSERT_GT(app_start_session(session), 0);
  app::MainWindow window(session, session_without_tray());
  window.show();
  QApplication::processEvents();
  BoxAnswer none;
  // No question is expected. Should one appear, this answer closes it and sets `seen`, so the test
  // fails at the check and does not wait forever inside close().
  answer_box("quit_during_upload", "keep_running", &none);
  window.close();
  QApplication::processEvents();
  EXPECT_FALSE(none.seen);
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(session.started());
}

TEST(AppSettings, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  const QString path = app::autostart_path();
  EXPECT_EQ(path, QString::fromStdString(g_env->base()) + "/config/autostart/tavri-assistant.desktop");
  // Removed before the panel is built, because the check box has to start out unchecked.
  QFile::remove(path);
  app::SettingsPanel form(g_env->session());
  auto* box = form.findChild<QCheckBox*>("check_autostart");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Start at login (in the background)");
  EXPECT_FALSE(box->isChecked());

  box->click();
  ASSERT_TRUE(QFile::exists(path));
  const std::string entry = read_text(path.toStdString());
  // rfind with position 0 matches only at the very start, so the group header must be the first
  // line of the entry.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;
  // The line break after the option shows that it ends its line; the leading line breaks in the
  // neighbouring checks pin each key to the start of a line.
  EXPECT_NE(entry.find(" --minimized\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec="), std::string::npos) << entry;
  EXPECT_TRUE(app::autostart_enabled());

  box->click();
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(app::autostart_enabled());

  // An entry the desktop switched off counts as off.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  QFile off(path);
  ASSERT_TRUE(off.open(QIODevice::WriteOnly));
  off.write("[Desktop Entry]\nType=Application\nExec=tavri-assistant --minimized\nHidden=true\n");
  // Closed before the next panel is built, so that the panel reads the full entry from disk and
  // not an empty file.
  off.close();
  // A fresh panel is needed to read the state from the entry, since this file was written without
  // a click on the first panel's box.
  app::SettingsPanel again(g_env->session());
  EXPECT_FALSE(again.findChild<QCheckBox*>("check_autostart")->isChecked());
  QFile::remove(path);
}

TEST(AppSettings, TheOpenButtonStaysAndThePanelShowsTheRootAndItsDisk) {
  app::SettingsPanel form(g_env->session());
  // Child widgets report isVisible() only when their window is shown, so the visibility checks
  // below depend on this.
  form.show();
  QApplication::processEvents();
  auto* open = form.findChild<QPushButton*>("btn_open_album");
  auto* path = form.findChild<QPlainTextEdit*>("input_root");
  auto* change = form.findChild<QPushButton*>("btn_select_path");
  auto* free_space = form.findChild<QLabel*>("label_free_space");
  auto* pairing = form.findChild<QPushButton*>("btn_new_pairing");
  ASSERT_TRUE(open && path && change && free_space && pairing);
  // The big open button keeps its size, centred across the panel.
  EXPECT_EQ(open->size(), QSize(251, 51));
  // For a centred button twice the left edge plus its width equals the panel's width, and the
  // doubling avoids halves. In a panel 600 wide, a 251 wide button at x = 174 gives 348 + 251 =
  // 599, one off. The limit of 2 allows one pixel off centre.
  EXPECT_LE(std::abs(open->mapTo(&form, QPoint(0, 0)).x() * 2 + open->width() - form.width()), 2);
  EXPECT_EQ(open->text(), "Open Album Root Dir");
  EXPECT_TRUE(path->isVisible());
  EXPECT_TRUE(path->isReadOnly());
  EXPECT_EQ(path->toPlainText(), QString::fromStdString(g_env->session().root()));
  EXPECT_EQ(change->text(), QString::fromUtf8("Change…"));
  EXPECT_TRUE(free_space->text().startsWith("Free space: ")) << free_space->text().toStdString();
  // The text for an unknown size begins with the same prefix, so the check before this one would
  // accept it too.
  EXPECT_NE(free_space->text(), "Free space: unknown");
  EXPECT_EQ(pairing->text(), "New pairing code");
  EXPECT_FALSE(form.findChild<QLabel*>("label_root_note")->isVisible());
  // At the size of the page the smallest window shows, every control is
  // in view.
  form.resize(600, 316);
  QApplication::processEvents();
  for (QWidget* w : {static_cast<QWidget*>(open), static_cast<QWidget*>(path), static_cast<QWidget*>(change),
                     static_cast<QWidget*>(free_space), static_cast<QWidget*>(pairing)}) {
    SCOPED_TRACE(w->objectName().toStdString());
    // Each position is mapped into the panel's coordinates first, as a control may sit inside a
    // nested widget. The whole rectangle must fit, not just its corner.
    EXPECT_TRUE(QRect(0, 0, 600, 316).contains(QRect(w->mapTo(&form, QPoint(0, 0)), w->size())));
  }
}

// Changes the root while the server is running, first with a path that must be refused and then
// through the dialog. The upload at the end uses the port from before the change, so the server
// must have taken the new root without a restart.
TEST(AppSettings, RootChangeFromThePanelStoresTheNextUploadUnderTheNewRoot) {
  const int port = g_env->start_session();
  ASSERT_GT(port, 0);
  const std::string token = "0badc0de";
  g_env->session().token().set(token);
  // Both old paths are saved before the change, because the session answers with the new ones
  // afterwards. The root is not put back at the end, so other tests ask the session for its folder
  // and don't assume one.
  const std::string old_root = g_env->session().root();
  const std::string old_data = g_env->session().data_folder();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(old_data + "/bob/private/old-album/raw")));
  // The space in the name makes the dialog, the settings file and the upload path all cope with
  // one.
  const std::string new_root = g_env->base() + "/Pictures/Phone backups";

  app::SettingsPanel form(g_env->session());
  form.show();
  QString signalled;
  QObject::connect(&form, &app::SettingsPanel::rootChanged, [&](const QString& r) { signalled = r; });

  // A plain file cannot be the root: refused, nothing changes.
  const std::string file = g_env->base() + "/not-a-folder";
  QFile f(QString::fromStdString(file));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  BoxAnswer refused;
  // The refusal is reported in a message box inside changeRoot, so its answer has to be waiting
  // before the call.
  answer_box("", "", &refused);
  EXPECT_FALSE(form.changeRoot(QString::fromStdString(file)));
  EXPECT_TRUE(refused.seen);
  EXPECT_EQ(g_env->session().root(), old_root);

  // Through the button and its folder dialog.
  QTimer::singleShot(50, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->objectName(), "root_dialog");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(new_root)));
    dialog->setDirectory(QString::fromStdString(new_root));
    // QFileDialog declares accept() protected, while it is public in QDialog. The call is virtual,
    // so the file dialog's own version still runs.
    static_cast<QDialog*>(dialog)->accept();
  });
  form.findChild<QPushButton*>("btn_select_path")->click();

  EXPECT_EQ(g_env->session().root(), new_root);
  EXPECT_EQ(signalled.toStdString(), new_root);
  EXPECT_EQ(form.findChild<QPlainTextEdit*>("input_root")->toPlainText().toStdString(), new_root);
  // Looks only for the folder's last part, so the check doesn't depend on how the settings file
  // writes a full path.
  EXPECT_NE(read_text(g_env->base() + "/data/tavri-assistant/cfg.txt").find("Phone backups"), std::string::npos);
  EXPECT_TRUE(path_exists(new_root + "/kelpbox_data"));
  auto* note = form.findChild<QLabel*>("label_root_note");
  EXPECT_TRUE(note->isVisible());
  EXPECT_NE(note->text().toStdString().find(old_data), std::string::npos) << note->text().toStdString();
  EXPECT_NE(note->toolTip().toStdString().find(old_data), std::string::npos) << note->toolTip().toStdString();
  EXPECT_TRUE(form.findChild<QPushButton*>("btn_open_old_root")->isVisible());

  const std::string body(5000, 'p');
  TClient push;
  ASSERT_TRUE(push.Connect(port));
  ASSERT_TRUE(push.SendHeaders(tclient_push_headers(token, "bob", "private", "new-album", "a.jpg", body.size())));
  ASSERT_TRUE(push.SendRaw(body));
  // The 5000 is the size of the body, so the wait ends on the complete picture and not on a partly
  // written one.
  EXPECT_TRUE(wait_file(new_root + "/kelpbox_data/bob/private/new-album/raw/a.jpg", 5000, 20000));
  EXPECT_FALSE(path_exists(old_data + "/bob/private/new-album"));
  EXPECT_TRUE(path_exists(old_data + "/bob/private/old-album/raw")) << "old albums stay where they are";
}

TEST(AppSettings, NewPairingCodeIsTakenByTheRunningServer) {
  const int port = g_env->start_session();
  ASSERT_GT(port, 0);
  const std::string old_token = g_env->session().token().get();
  // This sign-in also has an effect: it makes the client's address trusted, without which the
  // plain GET below would get 404.
  ASSERT_EQ(sign_in(port, old_token), 1);
  // The picture lies in the raw subfolder, but its address leaves that part out:
  // /alice/private/shown/a.jpg.
  const std::string raw = g_env->session().data_folder() + "/alice/private/shown/raw";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(raw)));
  QFile pic(QString::fromStdString(raw + "/a.jpg"));
  ASSERT_TRUE(pic.open(QIODevice::WriteOnly));
  pic.write("picture");
  pic.close();
  ASSERT_EQ(http_get(port, "/alice/private/shown/a.jpg").rfind("HTTP/1.1 200", 0), 0u);

  // There is no main window in this test, so it follows the shared session's events with an
  // activity of its own.
  host::BackupActivity activity(g_env->session().events());
  app::SettingsPanel form(g_env->session());
  int resets = 0;
  QObject::connect(&form, &app::SettingsPanel::pairingReset, [&] { ++resets; });
  auto* button = form.findChild<QPushButton*>("btn_new_pairing");

  // Cancel keeps everything.
  BoxAnswer cancel;
  answer_box("confirm_new_pairing", "cancel", &cancel);
  button->click();
  EXPECT_TRUE(cancel.seen);
  EXPECT_NE(cancel.text.indexOf("Every phone will have to scan the new code"), -1);
  EXPECT_EQ(g_env->session().token().get(), old_token);
  EXPECT_EQ(resets, 0);

  // A connection signed in with the old token is open while the code changes.
  TClient open;
  ASSERT_TRUE(open.Connect(port));
  ASSERT_TRUE(open.SendHeaders(tclient_push_headers(old_token, "alice", "private", "a", "big.mov", 1 << 20)));
  ASSERT_TRUE(open.SendRaw(std::string(1000, 'z')));
  // The server must have taken in the upload before the code changes; otherwise there might be no
  // open connection of the old code to end.
  ASSERT_TRUE(spin_until([&] { return !activity.uploads().empty(); }));

  BoxAnswer yes;
  answer_box("confirm_new_pairing", "yes", &yes);
  button->click();
  EXPECT_TRUE(yes.seen);
  EXPECT_EQ(resets, 1);
  const std::string new_token = g_env->session().token().get();
  EXPECT_NE(new_token, old_token);
  EXPECT_TRUE(host::token_is_valid(new_token));
  // The token is compared with the whole file, so the new code must be on disk already, with
  // nothing after it, not even a line break.
  EXPECT_EQ(read_text(g_env->base() + "/data/tavri-assistant/token.txt"), new_token);

  EXPECT_TRUE(open.WaitClosed()) << "the connection of the old code is ended";
  EXPECT_TRUE(spin_until([&] { return activity.uploads().empty(); }));
  // Plain GET carries no token: the addresses trusted with the old one are
  // forgotten, so a lost phone cannot go on reading albums.
  EXPECT_EQ(http_get(port, "/alice/private/shown/a.jpg").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(sign_in(port, old_token), 0);
  // Asked a second time because the refused sign-in lies in between: an attempt with the old code
  // must not make the address trusted again. Only the sign-in with the new token brings back the
  // 200.
  EXPECT_EQ(http_get(port, "/alice/private/shown/a.jpg").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(sign_in(port, new_token), 1);
  EXPECT_EQ(http_get(port, "/alice/private/shown/a.jpg").rfind("HTTP/1.1 200", 0), 0u);
}

TEST(AppSettings, AFolderNoFileManagerOpensShowsItsPath) {
  // No xdg-open and no desktop to fall back on: QDesktopServices fails.
  const QByteArray path = qgetenv("PATH");
  const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
  const std::string empty_bin = g_env->base() + "/empty-bin";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(empty_bin)));
  // With only an empty folder to search, no opener program can be found by name.
  qputenv("PATH", QByteArray::fromStdString(empty_bin));
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
    qunsetenv(name);

  app::SettingsPanel form(g_env->session());
  form.show();
  BoxAnswer shown;
  QString selected, copied;
  bool read_only = false, focused = false;
  // answer_box looks for a modal QMessageBox; this dialog is a plain QDialog, so the test searches
  // the top-level windows for it by name.
  auto* timer = new QTimer();
  QObject::connect(timer, &QTimer::timeout, [&, timer] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QDialog*>(w);
      if (box == nullptr || box->objectName() != "path_dialog" || !box->isVisible()) continue;
      auto* field = box->findChild<QLineEdit*>("path_field");
      auto* message = box->findChild<QLabel*>("path_message");
      // The keyboard's focus is the field's once the dialog is the active
      // window, which on a loaded machine may come a little after it is shown.
      if (field == nullptr || message == nullptr || !box->isActiveWindow()) continue;
      shown.seen = true;
      shown.text = message->text();
      shown.informative = field->text();
      read_only = field->isReadOnly();
      selected = field->selectedText();
      focused = QApplication::focusWidget() == field;
      // Ctrl+C in the field copies the selected path.
      QGuiApplication::clipboard()->clear();
      QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, "c");
      // sendEvent delivers the key before it returns, so the clipboard can be read on the next
      // line.
      QApplication::sendEvent(field, &press);
      copied = QGuiApplication::clipboard()->text();
      box->close();
      timer->stop();
    }
  });
  timer->start(20);
  form.findChild<QPushButton*>("btn_open_album")->click();
  // Only an expectation, not an assertion: a failure must not leave the test before the timer is
  // deleted and the environment is restored.
  EXPECT_TRUE(spin_until([&] { return shown.seen; }, 5000));
  delete timer;
  qputenv("PATH", path);
  // An unset variable was read as empty, and is then left unset instead of being set to an empty
  // value.
  if (!desktop.isEmpty()) qputenv("XDG_CURRENT_DESKTOP", desktop);
  const QString folder = QString::fromStdString(g_env->session().data_folder());
  EXPECT_EQ(shown.informative, folder);
  EXPECT_EQ(shown.text, "No file manager could open this folder. You can copy its path:");
  EXPECT_TRUE(read_only);
  EXPECT_EQ(selected, folder) << "the path is selected when the dialog opens";
  EXPECT_TRUE(focused);
  EXPECT_EQ(copied, folder);
}

// A tavri-server holds the port: the window says who, shows that server's
// pairing code on request, and takes the port over once it is free.
TEST(AppSession, APortHeldByTavriServerIsExplainedWithItsCode) {
  TServer held;
  ASSERT_TRUE(held.start()) << held.Stderr();
  const host::PortOwner owner = host::find_port_owner(held.port());
  EXPECT_EQ(owner.pid, held.pid());
  EXPECT_EQ(owner.name, "tavri-server");

  // Both programs share the data folder, and so the token: the window's
  // session is made over that server's folder, on its port.
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString(held.data_home()));
  host::Session session(app_session_options(held.port()));
  app::SessionOptions o;
  o.retry_ms = 200;
  o.use_tray = false;
  BoxAnswer first;
  // Prepared before the window exists, as the session it creates may ask about the port as soon as
  // events run.
  answer_box("port_in_use", "show_service_code", &first);
  app::MainWindow window(session, o);
  window.show();
  ASSERT_TRUE(spin_until([&] { return first.seen; }));
  // arg() fills the lowest numbered marker first, so the port goes to %1 and the process to %2,
  // although %2 stands first in the text.
  EXPECT_EQ(first.text, QString("tavri-server (process %2) is already receiving backups on port %1.\n\n"
                                "To receive them in this window instead, stop that program first.")
                            .arg(held.port())
                            .arg(held.pid()));
  EXPECT_FALSE(window.session()->servicesRunning());

  app::PairingDialog* code = nullptr;
  // The code is shown in a separate top-level window, which is found by its object name once it is
  // visible.
  ASSERT_TRUE(spin_until([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "service_pairing" && w->isVisible()) code = qobject_cast<app::PairingDialog*>(w);
    return code != nullptr;
  }));
  char ip[16] = {};
  ASSERT_EQ(base::net::format_ipv4(base::net::local_ipv4(), ip, sizeof ip), 0);
  EXPECT_EQ(code->payload(), host::pairing_payload(std::string(ip) + ":" + std::to_string(held.port()), held.token()));

  // The server goes away; "Try again" takes the port.
  EXPECT_EQ(held.Terminate(), 0);
  BoxAnswer again;
  // Closing the code dialog brings the question back, so the second answer is prepared before
  // code->close().
  answer_box("port_in_use", "try_again", &again);
  code->close();
  ASSERT_TRUE(spin_until([&] { return again.seen; }));
  ASSERT_TRUE(spin_until([&] { return window.session()->servicesRunning(); }));
  EXPECT_TRUE(session.started());
  // Same port and same token as before, but now answered by this window's session: a phone paired
  // with tavri-server needs no new code.
  EXPECT_EQ(sign_in(held.port(), held.token()), 1);
}

// Every text the background, tray and settings features show is in both
// catalogues.
TEST(AppTranslation, NewTextsAreInBothCatalogues) {
  // Each pair is a translation context and a key in it. The context must match the class name with
  // its namespaces, or the lookup finds nothing.
  const std::pair<const char*, const char*> keys[] = {
      {"NetworkStatus", "no_network"},
      {"tavri::app::DesktopSession", "quit_during_upload"},
      {"tavri::app::DesktopSession", "quit_during_uploads"},
      {"tavri::app::DesktopSession", "quit"},
      {"tavri::app::DesktopSession", "keep_running"},
      {"tavri::app::DesktopSession", "background_title"},
      {"tavri::app::DesktopSession", "background_text"},
      {"tavri::app::DesktopSession", "port_held_by_service"},
      {"tavri::app::DesktopSession", "port_held_by_server"},
      {"tavri::app::DesktopSession", "show_service_code"},
      {"tavri::app::DesktopSession", "try_again"},
      {"tavri::app::DesktopSession", "catalogue_restored_from_copy"},
      {"tavri::app::DesktopSession", "catalogue_rebuilt"},
      {"tavri::app::TrayIcon", "tray_show_window"},
      {"tavri::app::TrayIcon", "tray_pairing_code"},
      {"tavri::app::TrayIcon", "tray_pause"},
      {"tavri::app::TrayIcon", "tray_resume"},
      {"tavri::app::TrayIcon", "tray_quit"},
      {"tavri::app::TrayIcon", "tray_tip_running"},
      {"tavri::app::TrayIcon", "tray_tip_paused"},
      {"tavri::app::TrayIcon", "tray_tip_no_network"},
      {"OpenFolder", "open_folder_failed"},
      {"tavri::app::SettingsPanel", "settings_change_root"},
      {"tavri::app::SettingsPanel", "settings_free_space"},
      {"tavri::app::SettingsPanel", "settings_free_space_unknown"},
      {"tavri::app::SettingsPanel", "settings_new_pairing"},
      {"tavri::app::SettingsPanel", "settings_new_pairing_confirm"},
      {"tavri::app::SettingsPanel", "settings_new_pairing_yes"},
      {"tavri::app::SettingsPanel", "settings_cancel"},
      {"tavri::app::SettingsPanel", "settings_new_pairing_failed"},
      {"tavri::app::SettingsPanel", "settings_start_at_login"},
      {"tavri::app::SettingsPanel", "settings_open_old_root"},
      {"tavri::app::SettingsPanel", "settings_root_changed"},
      {"tavri::app::SettingsPanel", "settings_root_change_failed"},
      {"tavri::app::SettingsPanel", "settings_autostart_failed"},
  };
  // Separate translators that are never installed, so each lookup asks exactly one catalogue,
  // whatever language the application is using.
  QTranslator en, zh;
  ASSERT_TRUE(app::load_catalogue(en, "en_US"));
  ASSERT_TRUE(app::load_catalogue(zh, "zh_CN"));
  for (const auto& k : keys) {
    SCOPED_TRACE(std::string(k.first) + "/" + k.second);
    const QString e = en.translate(k.first, k.second);
    const QString z = zh.translate(k.first, k.second);
    EXPECT_FALSE(e.isEmpty());
    EXPECT_FALSE(z.isEmpty());
    // Equal texts would mean that one catalogue holds an untranslated copy.
    EXPECT_NE(e, z);
    // The same place holders in both languages.
    for (const char* arg : {"%1", "%2", "%3"}) EXPECT_EQ(e.contains(arg), z.contains(arg)) << arg;
  }
  // One text is compared in full, which shows that the Chinese characters come through loading
  // unharmed.
  EXPECT_EQ(zh.translate("NetworkStatus", "no_network"),
            QString::fromUtf8("没有网络。请将这台电脑连接到与手机相同的 Wi-Fi。"));
}

// Paused: new connections are refused at once; one already open finishes its
// upload; resumed, new ones are served again.
TEST(AppSession, PauseRefusesNewConnectionsButLetsAnOpenUploadFinish) {
  const int port = g_env->start_session();
  ASSERT_GT(port, 0);
  const std::string token = "c0ffee00";
  g_env->session().token().set(token);
  const std::string body(20000, 'q');
  host::BackupActivity activity(g_env->session().events());
  TClient push;
  ASSERT_TRUE(push.Connect(port));
  ASSERT_TRUE(push.SendHeaders(tclient_push_headers(token, "carol", "private", "p", "late.jpg", body.size())));
  ASSERT_TRUE(push.SendRaw(body.substr(0, 1000)));
  // Pausing before the server has taken up this upload could hit it as a new connection, so the
  // test first waits until it is reported.
  ASSERT_TRUE(spin_until([&] { return !activity.uploads().empty(); }));

  g_env->session().set_paused(true);
  // Expects -1 and not 0: the token is right, and the connection ends without any answer about it.
  EXPECT_EQ(sign_in(port, token), -1);
  // The first 1000 bytes went out before the pause and the other 19000 go out during it. The file
  // must reach the full 20000 while the session is still paused.
  ASSERT_TRUE(push.SendRaw(body.substr(1000)));
  EXPECT_TRUE(wait_file(g_env->session().data_folder() + "/carol/private/p/raw/late.jpg", 20000, 20000));

  g_env->session().set_paused(false);
  EXPECT_EQ(sign_in(port, token), 1);
  // A pid of 0 is how the lookup says that no owner was found.
  EXPECT_EQ(host::find_port_owner(TServer::FreePort()).pid, 0) << "nobody listens on a free port";
}
