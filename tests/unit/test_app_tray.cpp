// The tray icon and closing to the tray, in this process, under a real X
// server (Xvfb) with a real system tray (trayer), against a real server on a
// free port. Skipped where Xvfb or trayer is not installed.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <functional>
#include <memory>
#include <string>

#include "app/desktop_session.h"
#include "app/mainwindow.h"
#include "app/translation.h"
#include "app/tray.h"
#include "host/server.h"
#include "tests/support/app_env.h"
#include "tests/support/tclient.h"
#include "tests/support/waits.h"
#include "tests/support/x_session.h"

using namespace tavri;

namespace {

XSession* g_x = nullptr;
std::string g_skip;
QTranslator* g_en = nullptr;

class Env : public AppTestEnv {
 public:
  Env() : AppTestEnv("tavri-app-tray", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/true}) {}
  void SetUp() override {
    // The display must exist before the application: without it, offscreen.
    if (!x_have_programs({"Xvfb", "trayer", "xdotool"})) {
      g_skip = "Xvfb, trayer or xdotool is not installed";
    } else {
      g_x = new XSession();
      const char* tmp = std::getenv("TMPDIR");
      if (!g_x->start(tmp && *tmp ? tmp : "/tmp", /*window_manager=*/false, /*tray=*/true)) {
        g_skip = "no X session: " + g_x->error();
      } else {
        qputenv("DISPLAY", QByteArray::fromStdString(g_x->display()));
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Widgets draw without GL; Mesa, loaded for it otherwise, leaves an
        // allocation behind when it is unloaded at exit (LeakSanitizer).
        qputenv("QT_XCB_GL_INTEGRATION", "none");
      }
    }
    AppTestEnv::SetUp();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(base() + "/config"));
    g_en = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*g_en, "en_US"));
    QCoreApplication::installTranslator(g_en);
  }
  void TearDown() override {
    AppTestEnv::TearDown();
    delete g_x;
    g_x = nullptr;
  }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

bool spin_until(const std::function<bool()>& pred, int seconds = 20) {
  return wait_for(
      [&] {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        return pred();
      },
      seconds);
}

int sign_in(int port, const std::string& token) {
  TClient c(5000);
  if (!c.Connect(port)) return -1;
  if (!c.SendHeaders({{"cmd", "auth"}, {"user", "alice"}, {"token", token}})) return -1;
  std::string block;
  if (!c.ReadHeaderBlock(&block)) return -1;
  return block.find("authr:1") != std::string::npos ? 1 : 0;
}

// A window with its tray, against a server this fixture started.
class AppTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_TRUE(spin_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "the tray never came up";
    port_ = app_start_server_on_free_port();
    ASSERT_GT(port_, 0);
    host::Server::instance()->set_token(token_.c_str());
    app::SessionOptions o;
    o.port = port_;
    o.retry_ms = 200;
    o.start_services = false;
    window_ = std::make_unique<app::MainWindow>(o);
    window_->show();
    ASSERT_TRUE(spin_until([&] { return window_->isVisible() && tray() != nullptr; }));
    ASSERT_TRUE(spin_until([&] { return tray()->icon()->isVisible(); }));
  }
  app::TrayIcon* tray() const { return window_->session()->tray(); }

  const std::string token_ = "7e57ab1e";
  int port_ = 0;
  std::unique_ptr<app::MainWindow> window_;
};

}  // namespace

TEST_F(AppTray, MenuHoldsShowPairingPauseAndQuit) {
  QStringList texts;
  for (QAction* a : tray()->menu()->actions())
    if (!a->isSeparator()) texts << a->text();
  EXPECT_EQ(texts, QStringList({"Show window", "Pairing code", "Pause receiving", "Quit"}));
  EXPECT_EQ(tray()->icon()->toolTip(), "Tavri Assistant: receiving backups");
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed()) << "a closed dialog must not end the program";
}

TEST_F(AppTray, ClosingHidesToTheTrayAndTheServerKeepsAnswering) {
  QSettings().remove("tray/background_hint_shown");
  window_->close();
  QApplication::processEvents();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(host::Server::instance()->started());
  EXPECT_EQ(sign_in(port_, token_), 1);
  EXPECT_TRUE(QSettings().value("tray/background_hint_shown").toBool()) << "the first close tells where it went";

  // Show window brings it back; a second close hides it again.
  tray()->menu()->actions().first()->trigger();
  EXPECT_TRUE(spin_until([&] { return window_->isVisible(); }));
  window_->close();
  QApplication::processEvents();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(sign_in(port_, token_), 1);
}

TEST_F(AppTray, PauseRefusesNewConnectionsUntilResumed) {
  QAction* pause = tray()->pauseAction();
  pause->trigger();
  EXPECT_TRUE(host::Server::instance()->paused());
  EXPECT_EQ(pause->text(), "Resume receiving");
  EXPECT_EQ(tray()->icon()->toolTip(), "Tavri Assistant: receiving paused");
  EXPECT_EQ(sign_in(port_, token_), -1) << "a paused server answers nobody";

  pause->trigger();
  EXPECT_FALSE(host::Server::instance()->paused());
  EXPECT_EQ(pause->text(), "Pause receiving");
  EXPECT_EQ(sign_in(port_, token_), 1);
}

TEST_F(AppTray, QuitFromTheMenuStopsTheServer) {
  window_->close();
  QApplication::processEvents();
  ASSERT_TRUE(host::Server::instance()->started());
  tray()->menu()->actions().last()->trigger();
  EXPECT_FALSE(host::Server::instance()->started());
  EXPECT_EQ(sign_in(port_, token_), -1);
}
