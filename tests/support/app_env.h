#pragma once
// The environment of a desktop test executable (tests/unit/test_app_*.cpp),
// header-only because only those executables link the application library.
//
// AppTestEnv makes a fresh folder <$TMPDIR or /tmp>/<tag>-XXXXXX with "home"
// and "data" in it, points HOME and XDG_DATA_HOME there (and TMPDIR at its
// "tmp" when asked), creates the one QApplication of the executable with the
// application name, the compiled-in resources and the application font, and
// then the executable's host::Session (app_session_options: a free port),
// not started; asked for, it sets the session's album root to its "albums"
// folder. TearDown destroys the session (stopping it when started), deletes
// the application and removes the folder (kept when TAVRI_KEEP_TEST_TMP is
// set). A test file registers one, subclassing it for its own extra steps:
//
//   AppTestEnv* const g_env = static_cast<AppTestEnv*>(::testing::AddGlobalTestEnvironment(
//       new AppTestEnv("tavri-app-window", AppTestEnvOptions{false, true})));
//   ... g_env->base(), *g_env->app(), g_env->session() ...

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_helpers.h"
#include "app/translation.h"
#include "base/log.h"
#include "host/session.h"
#include "tests/support/tserver.h"

using namespace tavri;

struct AppTestEnvOptions {
  bool private_tmp = false;     // TMPDIR = base()/tmp
  bool own_album_root = false;  // the session's album root is base()/albums
};

// The options of a test's Session on `port`: a start never waits for a
// network (no address: kNoNetwork), a move cut short is left to the window
// (as the desktop program does), and a message for the user (a token that
// cannot be made) ends the process with status 3, so that it cannot pass
// unseen.
inline host::SessionOptions app_session_options(int port = TServer::FreePort()) {
  host::SessionOptions o;
  o.port = port;
  o.continue_move = false;
  o.keep_waiting_for_network = [] { return false; };
  o.message_hook = [](const std::string& text) {
    std::fprintf(stderr, "server message: %s\n", text.c_str());
    _exit(3);
  };
  return o;
}

// Starts `session`; its port, or -1 when it did not start.
inline int app_start_session(host::Session& session) {
  if (session.start() != host::ServiceStart::kStarted) return -1;
  return session.port();
}

class AppTestEnv : public ::testing::Environment {
 public:
  explicit AppTestEnv(const char* tag, AppTestEnvOptions options = AppTestEnvOptions())
      : tag_(tag), options_(options) {}

  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag_ + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    base_ = buf.data();
    QDir().mkpath(QString::fromStdString(base_ + "/home"));
    QDir().mkpath(QString::fromStdString(base_ + "/data"));
    qputenv("HOME", QByteArray::fromStdString(base_ + "/home"));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(base_ + "/data"));
    if (options_.private_tmp) {
      QDir().mkpath(QString::fromStdString(base_ + "/tmp"));
      qputenv("TMPDIR", QByteArray::fromStdString(base_ + "/tmp"));
    }
    static int argc = 1;
    static std::string arg0;
    arg0 = tag_;
    static char* argv[] = {&arg0[0], nullptr};
    app_ = new QApplication(argc, argv);
    QCoreApplication::setApplicationName("tavri-assistant");
    // The tests read the programs' debug lines, which are off by default.
    base::log::set_rules("tavri.*.debug=true");
    app::init_resources();
    QApplication::setFont(app::global_font());
    session_ = std::make_unique<host::Session>(app_session_options());
    if (options_.own_album_root) {
      std::string why;
      ASSERT_EQ(session_->change_root(base_ + "/albums", &why), 0) << why;
    }
  }

  void TearDown() override {
    if (session_ != nullptr) session_->stop(5000);
    session_.reset();
    delete app_;
    app_ = nullptr;
    if (!base_.empty() && !std::getenv("TAVRI_KEEP_TEST_TMP")) QDir(QString::fromStdString(base_)).removeRecursively();
  }

  const std::string& base() const { return base_; }
  QApplication* app() const { return app_; }
  // The executable's session, made in SetUp.
  host::Session& session() const { return *session_; }
  // Starts session() (at once when it runs already); its port, or -1.
  int start_session() const { return app_start_session(*session_); }

 private:
  std::string tag_;
  AppTestEnvOptions options_;
  std::string base_;
  QApplication* app_ = nullptr;
  std::unique_ptr<host::Session> session_;
};

// Runs the event loop until `done` answers true or `ms` milliseconds have
// passed; whether `done` came true. A bounded poll: a fault fails the test
// after the wait instead of hanging it.
inline bool wait_until(const std::function<bool()>& done, int ms = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
