// The tray icon and closing to the tray, in this process, under a real X
// server (Xvfb) with a real system tray (trayer), against a real server on a
// free port; a problem while the window is hidden reaches a stand-in
// notification service on a private session bus (dbus-daemon) and marks the
// icon. Skipped where Xvfb or trayer is not installed.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/activity_bar.h"
#include "app/desktop_session.h"
#include "app/mainwindow.h"
#include "app/notifier.h"
#include "app/translation.h"
#include "app/tray.h"
#include "host/app_paths.h"
#include "host/session.h"
#include "tests/support/app_env.h"
#include "tests/support/tclient.h"
#include "tests/support/waits.h"
#include "tests/support/x_session.h"

using namespace tavri;

namespace {

XSession* g_x = nullptr;
std::string g_skip;
QTranslator* g_en = nullptr;
QProcess* g_bus = nullptr;
QString g_bus_address;

// The stand-in for the desktop's notification service.
class NotificationStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  std::vector<QString> bodies;
 public slots:
  uint Notify(const QString&, uint, const QString&, const QString&, const QString& body, const QStringList&,
              const QVariantMap&, int) {
    bodies.push_back(body);
    return static_cast<uint>(bodies.size());
  }
};

class Env : public AppTestEnv {
 public:
  Env() : AppTestEnv("tavri-app-tray", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/true}) {}
  void SetUp() override {
    // A private session bus, before anything opens one.
    g_bus = new QProcess();
    g_bus->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (g_bus->waitForStarted(10000) && g_bus->waitForReadyRead(10000)) {
      g_bus_address = QString::fromUtf8(g_bus->readLine()).trimmed();
      qputenv("DBUS_SESSION_BUS_ADDRESS", g_bus_address.toUtf8());
    }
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
    if (g_bus->state() != QProcess::NotRunning) {
      g_bus->kill();
      g_bus->waitForFinished(5000);
    }
    delete g_bus;
    g_bus = nullptr;
  }
};

Env* const g_env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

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
    port_ = g_env->start_session();
    ASSERT_GT(port_, 0);
    g_env->session().token().set(token_);
    QFile::remove(QString::fromStdString(host::app_data_path("problems.json")));
    app::SessionOptions o;
    o.retry_ms = 200;
    window_ = std::make_unique<app::MainWindow>(g_env->session(), o);
    window_->show();
    ASSERT_TRUE(spin_until([&] { return window_->isVisible() && tray() != nullptr; }));
    ASSERT_TRUE(spin_until([&] { return tray()->icon()->isVisible(); }));
  }
  app::TrayIcon* tray() const { return window_->session()->tray(); }

  // Pixels of the problem mark's colour on the whole screen: the tray
  // program draws the icon the program gave it.
  int ProblemMarkPixels() const {
    const std::string shot = base_dir() + "/screen.png";
    if (!g_x->Screenshot("root", shot)) return -1;
    QImage img(QString::fromStdString(shot));
    if (img.isNull()) return -1;
    img = img.convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < img.height(); ++y) {
      const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      for (int x = 0; x < img.width(); ++x) {
        if (std::abs(qRed(row[x]) - 0xD3) < 24 && std::abs(qGreen(row[x]) - 0x54) < 24 && qBlue(row[x]) < 24) ++n;
      }
    }
    return n;
  }
  static std::string base_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
  }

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
  EXPECT_TRUE(g_env->session().started());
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
  EXPECT_TRUE(g_env->session().paused());
  EXPECT_EQ(pause->text(), "Resume receiving");
  EXPECT_EQ(tray()->icon()->toolTip(), "Tavri Assistant: receiving paused");
  EXPECT_EQ(sign_in(port_, token_), -1) << "a paused server answers nobody";

  pause->trigger();
  EXPECT_FALSE(g_env->session().paused());
  EXPECT_EQ(pause->text(), "Pause receiving");
  EXPECT_EQ(sign_in(port_, token_), 1);
}

TEST_F(AppTray, QuitFromTheMenuStopsTheServer) {
  window_->close();
  QApplication::processEvents();
  ASSERT_TRUE(g_env->session().started());
  tray()->menu()->actions().last()->trigger();
  EXPECT_FALSE(g_env->session().started());
  EXPECT_EQ(sign_in(port_, token_), -1);
}

// A problem while the window is hidden comes as a notification and marks the
// tray icon, and the tip says it; the right sign-in from that phone ends it.
// While the window is in view the status bar shows it and nothing pops up.
TEST_F(AppTray, AProblemWhileHiddenNotifiesMarksTheIconAndEndsWithItsCause) {
  if (g_bus_address.isEmpty()) GTEST_SKIP() << "dbus-daemon could not be started";
  QDBusConnection bus = QDBusConnection::connectToBus(g_bus_address, "standin");
  ASSERT_TRUE(bus.isConnected());
  NotificationStandIn standin;
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/Notifications", &standin, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService("org.freedesktop.Notifications"));
  window_->setNotifier(std::make_unique<app::DBusNotifier>());
  app::ActivityBar* bar = window_->activityBar();
  const QString problem = "A phone with an old pairing code tried to connect from 127.0.0.1: scan the new code";
  const QString running = "Tavri Assistant: receiving backups";
  ASSERT_EQ(tray()->icon()->toolTip(), running);
  ASSERT_TRUE(spin_until([&] { return ProblemMarkPixels() == 0; })) << "a mark before any problem";

  EXPECT_EQ(sign_in(port_, "0badc0de"), 0);
  ASSERT_TRUE(spin_until([&] { return bar->openProblems() == 1; }));
  EXPECT_EQ(tray()->badge(), app::TrayIcon::Badge::kProblem);
  spin_until([] { return false; }, 1);
  EXPECT_TRUE(standin.bodies.empty()) << "a notification although the window is in view";
  bar->dismissProblems();
  EXPECT_EQ(tray()->badge(), app::TrayIcon::Badge::kNone);

  window_->close();
  QApplication::processEvents();
  ASSERT_FALSE(window_->isVisible());
  EXPECT_EQ(sign_in(port_, "0badc0de"), 0);
  ASSERT_TRUE(spin_until([&] { return !standin.bodies.empty(); })) << "no notification";
  ASSERT_EQ(standin.bodies.size(), 1u);
  EXPECT_EQ(standin.bodies[0], problem);
  EXPECT_EQ(tray()->badge(), app::TrayIcon::Badge::kProblem);
  EXPECT_EQ(tray()->icon()->toolTip(), "Tavri Assistant: 1 problem: " + problem);
  EXPECT_TRUE(spin_until([&] { return ProblemMarkPixels() > 10; })) << "the tray shows no mark";

  // The phone scans the new code and signs in with it.
  EXPECT_EQ(sign_in(port_, token_), 1);
  ASSERT_TRUE(spin_until([&] { return bar->openProblems() == 0; }));
  EXPECT_EQ(tray()->badge(), app::TrayIcon::Badge::kNone);
  EXPECT_EQ(tray()->icon()->toolTip(), running);
  EXPECT_TRUE(spin_until([&] { return ProblemMarkPixels() == 0; })) << "the mark stayed";
  EXPECT_EQ(standin.bodies.size(), 1u);
  QDBusConnection::disconnectFromBus("standin");
}

#include "test_app_tray.moc"
