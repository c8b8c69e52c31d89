// ServerProxy: event texts arrive whole, by value, at every receiver;
// emissions from connection threads arrive queued on the receiver's thread in
// order. And the handler table.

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

using namespace tavri;

namespace {

// Checks a process-wide emitter that turns plain C-string calls into Qt signals, along both ways a
// signal can reach a receiver. Fired on the thread the receiver belongs to, a signal runs its
// lambda before the call returns, so the first test reads the results at once. Fired from another
// thread, it waits as an event until the main thread processes events, which the second test does
// by hand. The last test compares the slots of the handler table with the free functions.
QCoreApplication* app() {
  static int argc = 1;
  static char name[] = "test_server_proxy";
  static char* argv[] = {name, nullptr};
  // Never deleted, so it outlives every test. argc and argv are static because Qt keeps referring
  // to them for as long as the application object exists.
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return a;
}

}  // namespace

TEST(host::ServerProxy, TextsArriveWholeAtEveryReceiver) {
  app();
  host::ServerProxy* p = host::ServerProxy::instance();
  EXPECT_EQ(p, host::ServerProxy::instance());
  EXPECT_STREQ(p->metaObject()->className(), "ServerProxy");

  // Two receivers of every signal: each gets its own copy of the same texts.
  std::vector<std::pair<QString, QString>> got[2];
  // Declared after got and so destroyed before it: if an ASSERT leaves the test early, the
  // connections end with their receivers while the vectors still exist.
  QObject receivers[2];
  std::vector<QMetaObject::Connection> conns;
  for (int r = 0; r < 2; ++r) {
    auto two = [&got, r](const QString& a, const QString& b) { got[r].emplace_back(a, b); };
    // A signal with one text is stored with an empty second half, so the table below can check
    // both kinds alike.
    auto one = [&got, r](const QString& a) { got[r].emplace_back(a, QString()); };
    conns.push_back(QObject::connect(p, &host::ServerProxy::signal_put_file_finish, &receivers[r], two));
    conns.push_back(QObject::connect(p, &host::ServerProxy::albumMade, &receivers[r], two));
    conns.push_back(QObject::connect(p, &host::ServerProxy::signedIn, &receivers[r], one));
    conns.push_back(QObject::connect(p, &host::ServerProxy::signal_put_start, &receivers[r], one));
    conns.push_back(QObject::connect(p, &host::ServerProxy::signal_put_stop, &receivers[r], one));
  }

  const std::string user300(300, 'u');
  const std::string path600 = "/" + std::string(599, 'p');
  struct {
    const char* name;
    std::function<void()> fire;
    QString first, second;
  } cases[] = {
      {"long path and user", [&] { p->put_file_finish(user300.c_str(), path600.c_str()); },
       QString::fromStdString(user300), QString::fromStdString(path600)},
      {"UTF-8", [&] { p->on_mkdir("\xe5\xb0\x8f\xe6\x98\x8e", "Trip 2024.05 \xf0\x9f\x8c\x8a"); },
       QString::fromUtf8("\xe5\xb0\x8f\xe6\x98\x8e"), QString::fromUtf8("Trip 2024.05 \xf0\x9f\x8c\x8a")},
      {"short", [&] { p->put_file_finish("u1", "/r/raw/a.jpg"); }, "u1", "/r/raw/a.jpg"},
      {"auth", [&] { p->auth_success("alice"); }, "alice", QString()},
      {"put start", [&] { p->put_start("u2"); }, "u2", QString()},
      {"put stop", [&] { p->put_stop(""); }, "", QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so a size of exactly 1 also shows that the call fired no second
    // signal.
    got[0].clear();
    got[1].clear();
    c.fire();
    for (int r = 0; r < 2; ++r) {
      ASSERT_EQ(got[r].size(), 1u) << "receiver " << r;
      EXPECT_EQ(got[r][0].first, c.first);
      EXPECT_EQ(got[r][0].second, c.second);
    }
  }

  // put_stop("") above did emit, so an empty text is an event and a null one is not. One null
  // among two arguments is enough to drop the call.
  got[0].clear();
  got[1].clear();
  p->put_file_finish(nullptr, "/x");
  p->put_file_finish("u", nullptr);
  p->on_mkdir(nullptr, "a");
  p->auth_success(nullptr);
  p->put_start(nullptr);
  p->put_stop(nullptr);
  EXPECT_TRUE(got[0].empty() && got[1].empty()) << "a null text emitted an event";
  for (auto& c : conns) QObject::disconnect(c);
}

TEST(host::ServerProxy, EventsFromConnectionThreadsArriveQueuedInOrder) {
  app();
  host::ServerProxy* p = host::ServerProxy::instance();
  std::vector<std::string> got;
  std::vector<bool> on_main;
  QObject receiver;
  // The receiver lives on the main thread, so emissions from t are queued to it. The lambda
  // therefore touches got and on_main on the main thread only and needs no lock.
  auto conn = QObject::connect(p, &host::ServerProxy::signal_put_file_finish, &receiver,
                               [&](const QString& user, const QString& path) {
                                 got.push_back((user + " " + path).toStdString());
                                 on_main.push_back(QThread::currentThread() == app()->thread());
                               });
  std::thread t([&] {
    // The path is a temporary that dies at the end of this statement, long before delivery, so the
    // queued event must hold its own copy.
    for (int i = 0; i < 20; ++i) cb_put_file_finish("u1", ("/r/raw/" + std::to_string(i) + ".jpg").c_str());
    cb_put_file_finish(nullptr, "/r/raw/x.jpg");
    cb_put_file_finish("u1", nullptr);
  });
  // Joined first, so all 20 emissions are over when got is found empty.
  t.join();
  EXPECT_TRUE(got.empty()) << "delivered before the event loop ran";
  QElapsedTimer timer;
  timer.start();
  while (got.size() < 20 && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // One more pass: an event made from the two null calls would come after the 20 good ones, and
  // would be delivered here and break the count.
  QCoreApplication::processEvents();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(got[i], "u1 /r/raw/" + std::to_string(i) + ".jpg");
    EXPECT_TRUE(on_main[i]);
  }
  QObject::disconnect(conn);
}

TEST(ServerCallbacks, TableOrderAndNullArguments) {
  // Slots of the same function type could be swapped without a compile error, so each one is
  // compared by address.
  proto::ConnectionEvents cb = server_callbacks();
  EXPECT_EQ(cb.evt_add_user, &cb_add_user);
  EXPECT_EQ(cb.evt_put_start, &cb_put_start);
  EXPECT_EQ(cb.evt_put_stop, &cb_put_stop);
  EXPECT_EQ(cb.evt_put_file_finish, &cb_put_file_finish);
  EXPECT_EQ(cb.evt_mkdir, &cb_mkdir);
  EXPECT_EQ(cb.evt_gen_thumb, &cb_gen_thumb);
  EXPECT_EQ(cb_gen_thumb(nullptr, "/tmp/x.jpg"), -1);
  EXPECT_EQ(cb_gen_thumb("/tmp/x.jpg", nullptr), -1);
}
