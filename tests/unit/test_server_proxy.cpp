// ServerProxy: every event text is a fresh buffer of its field's size, cut to
// fit, owned by the one receiver; emissions from connection threads arrive
// queued on the receiver's thread in order. And the handler table.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/server_callbacks.h"
#include "host/server_proxy.h"

namespace {

QCoreApplication* app() {
  static int argc = 1;
  static char name[] = "test_server_proxy";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return a;
}

}  // namespace

TEST(ServerProxy, TextsAreCutToTheirFieldsAndOwnedByTheReceiver) {
  app();
  ServerProxy* p = ServerProxy::I();
  EXPECT_EQ(p, ServerProxy::I());
  EXPECT_STREQ(p->metaObject()->className(), "ServerProxy");

  std::vector<std::pair<std::string, std::string>> got;
  QObject receiver;
  auto take = [&](char* a, char* b) {
    // The last byte of each field is readable (ASan checks the buffer's size)
    // and is the terminator.
    EXPECT_EQ(a[255], '\0');
    if (b) {
      EXPECT_EQ(b[511], 0);
    }
    got.emplace_back(a, b ? b : "");
    delete[] a;
    delete[] b;
  };
  auto c1 = QObject::connect(p, &ServerProxy::signal_put_file_finish, &receiver, take, Qt::DirectConnection);
  auto c2 = QObject::connect(p, &ServerProxy::signal_on_mkdir, &receiver, take, Qt::DirectConnection);
  auto one = [&](char* a) { take(a, nullptr); };
  auto c3 = QObject::connect(p, &ServerProxy::signal_auth_sucess, &receiver, one, Qt::DirectConnection);
  auto c4 = QObject::connect(p, &ServerProxy::signal_put_start, &receiver, one, Qt::DirectConnection);
  auto c5 = QObject::connect(p, &ServerProxy::signal_put_stop, &receiver, one, Qt::DirectConnection);

  const std::string user300(300, 'u');
  const std::string path600 = "/" + std::string(599, 'p');
  struct {
    const char* name;
    std::function<void()> fire;
    std::string first, second;
  } cases[] = {
      {"long path and user", [&] { p->put_file_finish(user300.c_str(), path600.c_str()); }, user300.substr(0, 255),
       path600.substr(0, 511)},
      {"exact fits", [&] { p->on_mkdir(std::string(255, 'a').c_str(), std::string(511, 'b').c_str()); },
       std::string(255, 'a'), std::string(511, 'b')},
      {"short", [&] { p->put_file_finish("u1", "/r/raw/a.jpg"); }, "u1", "/r/raw/a.jpg"},
      {"auth", [&] { p->auth_success(user300.c_str()); }, user300.substr(0, 255), ""},
      {"put start", [&] { p->put_start("u2"); }, "u2", ""},
      {"put stop", [&] { p->put_stop(""); }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    c.fire();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, c.first);
    EXPECT_EQ(got[0].second, c.second);
  }

  got.clear();
  p->put_file_finish(nullptr, "/x");
  p->put_file_finish("u", nullptr);
  p->on_mkdir(nullptr, "a");
  p->auth_success(nullptr);
  p->put_start(nullptr);
  p->put_stop(nullptr);
  EXPECT_TRUE(got.empty()) << "a null text emitted an event";
  for (auto& c : {c1, c2, c3, c4, c5}) QObject::disconnect(c);
}

TEST(ServerProxy, EventsFromConnectionThreadsArriveQueuedInOrder) {
  app();
  ServerProxy* p = ServerProxy::I();
  std::vector<std::string> got;
  std::vector<bool> on_main;
  QObject receiver;
  auto conn = QObject::connect(p, &ServerProxy::signal_put_file_finish, &receiver, [&](char* user, char* path) {
    got.push_back(std::string(user) + " " + path);
    on_main.push_back(QThread::currentThread() == app()->thread());
    delete[] user;
    delete[] path;
  });
  std::thread t([&] {
    for (int i = 0; i < 20; ++i) cb_put_file_finish("u1", ("/r/raw/" + std::to_string(i) + ".jpg").c_str());
    cb_put_file_finish(nullptr, "/r/raw/x.jpg");
    cb_put_file_finish("u1", nullptr);
  });
  t.join();
  EXPECT_TRUE(got.empty()) << "delivered before the event loop ran";
  QElapsedTimer timer;
  timer.start();
  while (got.size() < 20 && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  QCoreApplication::processEvents();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(got[i], "u1 /r/raw/" + std::to_string(i) + ".jpg");
    EXPECT_TRUE(on_main[i]);
  }
  QObject::disconnect(conn);
}

TEST(ServerCallbacks, TableOrderAndNullArguments) {
  tcallbacks cb = server_callbacks();
  EXPECT_EQ(cb.evt_add_user, &cb_add_user);
  EXPECT_EQ(cb.evt_put_start, &cb_put_start);
  EXPECT_EQ(cb.evt_put_stop, &cb_put_stop);
  EXPECT_EQ(cb.evt_put_file_finish, &cb_put_file_finish);
  EXPECT_EQ(cb.evt_mkdir, &cb_mkdir);
  EXPECT_EQ(cb.evt_gen_thumb, &cb_gen_thumb);
  EXPECT_EQ(cb_gen_thumb(nullptr, "/tmp/x.jpg"), -1);
  EXPECT_EQ(cb_gen_thumb("/tmp/x.jpg", nullptr), -1);
}
