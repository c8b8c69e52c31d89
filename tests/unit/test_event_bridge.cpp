// EventBridge: event texts arrive whole, by value, at every receiver, the
// phone's texts as the bytes it sent, UTF-8 or not;
// emissions from connection threads arrive queued on the receiver's thread in
// order, each stored file told to the stored hook on the connection's thread
// first. And its part as the connections' event receiver.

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

#include "host/event_bridge.h"
#include "protocol/connection_events.h"
#include "tests/support/core_app.h"

using namespace tavri;

namespace {}  // namespace

// One table drives the three signals. Bridge and receivers live in the same thread, so delivery is
// direct and each case can be checked as soon as its call returns.
TEST(EventBridge, TextsArriveWholeAtEveryReceiver) {
  core_app();
  host::EventBridge bridge;
  host::EventBridge* p = &bridge;
  EXPECT_STREQ(p->metaObject()->className(), "tavri::host::EventBridge");

  // Two receivers of every signal: each gets its own copy of the same texts.
  std::vector<std::pair<std::string, std::string>> got[2];
  // Filled by uploadEnded alone. It stays empty in the albumMade and signedIn cases, where the
  // result loop below then has nothing to check.
  std::vector<int> results[2];
  QObject receivers[2];
  std::vector<QMetaObject::Connection> conns;
  for (int r = 0; r < 2; ++r) {
    // The index is captured by value because the slot runs after this loop has ended, while the
    // vectors are captured by reference and must outlive the connections.
    auto two = [&got, r](const QByteArray& a, const QByteArray& b) { got[r].emplace_back(a, b); };
    // A signal with a single text is stored with an empty second half, so all cases compare as
    // pairs.
    auto one = [&got, r](const QByteArray& a) { got[r].emplace_back(a, std::string()); };
    auto ended = [&got, &results, r](qint64, const QByteArray& user, const QByteArray&, const QByteArray&,
                                     const QByteArray&, qint64, int result, const QString& stored_path) {
      got[r].emplace_back(user, stored_path.toStdString());
      results[r].push_back(result);
    };
    conns.push_back(QObject::connect(p, &host::EventBridge::uploadEnded, &receivers[r], ended));
    conns.push_back(QObject::connect(p, &host::EventBridge::albumMade, &receivers[r], two));
    conns.push_back(QObject::connect(p, &host::EventBridge::signedIn, &receivers[r], one));
  }

  const std::string user300(300, 'u');
  // One slash and 599 letters make 600 characters, so a shortened copy would fail the comparison.
  const std::string path600 = "/" + std::string(599, 'p');
  const proto::UploadResult stored = proto::UploadResult::kStored;
  struct {
    const char* name;
    std::function<void()> fire;
    // What each receiver must hold afterwards. The byte sequences that are not UTF-8, such as c3
    // followed by 28 or a lone 80, would not survive a trip through QString, so equality here
    // shows the bytes were passed on undecoded.
    std::string first, second;
  } cases[] = {
      {"long path and user",
       [&] { p->upload_ended(7, user300.c_str(), "private", "A", "a.jpg", 3, stored, path600.c_str()); }, user300,
       path600},
      {"UTF-8", [&] { p->album_made("\xe5\xb0\x8f\xe6\x98\x8e", "Trip 2024.05 \xf0\x9f\x8c\x8a"); },
       "\xe5\xb0\x8f\xe6\x98\x8e", "Trip 2024.05 \xf0\x9f\x8c\x8a"},
      {"not UTF-8", [&] { p->album_made("\xff", "Trip \xc3\x28 \x80"); }, "\xff", "Trip \xc3\x28 \x80"},
      {"user not UTF-8", [&] { p->signed_in("ann\xfe"); }, "ann\xfe", ""},
      {"short", [&] { p->upload_ended(7, "u1", "private", "r", "a.jpg", 3, stored, "/r/raw/a.jpg"); }, "u1",
       "/r/raw/a.jpg"},
      {"auth", [&] { p->signed_in("alice"); }, "alice", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got[0].clear();
    got[1].clear();
    results[0].clear();
    results[1].clear();
    c.fire();
    for (int r = 0; r < 2; ++r) {
      // Exactly one entry also rules out a doubled emission.
      ASSERT_EQ(got[r].size(), 1u) << "receiver " << r;
      EXPECT_EQ(got[r][0].first, c.first);
      EXPECT_EQ(got[r][0].second, c.second);
      for (int result : results[r]) EXPECT_EQ(result, 0) << "stored";
    }
  }

  // Each call below has one null text among otherwise valid ones, and that alone must suppress the
  // whole signal.
  got[0].clear();
  got[1].clear();
  p->upload_ended(7, nullptr, "private", "A", "a.jpg", 3, stored, "/x");
  p->upload_ended(7, "u", "private", nullptr, "a.jpg", 3, stored, "/x");
  p->upload_ended(7, "u", "private", "A", nullptr, 3, stored, "/x");
  p->album_made(nullptr, "a");
  p->album_made("u", nullptr);
  p->signed_in(nullptr);
  EXPECT_TRUE(got[0].empty() && got[1].empty()) << "a null text emitted an event";
  for (auto& c : conns) QObject::disconnect(c);
}

TEST(EventBridge, EventsFromConnectionThreadsArriveQueuedInOrder) {
  core_app();
  host::EventBridge bridge;
  host::EventBridge* p = &bridge;
  // The hook sees every stored file on the connection's thread, before its
  // signal can have been delivered; a failed upload does not reach it.
  std::vector<std::string> hooked;
  // Written on the connection's thread without a lock. The join further down orders those writes
  // before the main thread reads them.
  std::vector<bool> hook_on_main;
  bridge.set_stored_hook([&](int conn, const char* user, const char* path) {
    hooked.push_back(std::to_string(conn) + " " + (user != nullptr ? user : "(none)") + " " + path);
    hook_on_main.push_back(QThread::currentThread() == core_app()->thread());
  });
  std::vector<std::string> got;
  std::vector<bool> on_main;
  QObject receiver;
  // The receiver object is the connection's context. It belongs to the main thread, so an emission
  // from another thread is queued for it; without a context the lambda would run on the emitting
  // thread.
  auto conn =
      QObject::connect(p, &host::EventBridge::uploadEnded, &receiver,
                       [&](qint64, const QByteArray& user, const QByteArray&, const QByteArray&, const QByteArray&,
                           qint64, int result, const QString& path) {
                         got.push_back(user.toStdString() + " " + path.toStdString() + " " + std::to_string(result));
                         on_main.push_back(QThread::currentThread() == core_app()->thread());
                       });
  std::thread t([&] {
    proto::ConnectionEvents* events = p;
    const proto::UploadResult stored = proto::UploadResult::kStored;
    for (int i = 0; i < 20; ++i) {
      // This string is gone before the event loop runs, so the queued signal has to carry its own
      // copies.
      std::string name = std::to_string(i) + ".jpg";
      events->upload_ended(5, "u1", "private", "r", name.c_str(), 1, stored, ("/r/raw/" + name).c_str());
    }
    // A failed upload has no path. Unlike a null user or name, a null path does not suppress the
    // signal.
    events->upload_ended(5, "u1", "private", "r", "y.jpg", 1, proto::UploadResult::kBrokenOff, nullptr);
    events->upload_ended(5, nullptr, "private", "r", "x.jpg", 1, stored, "/r/raw/x.jpg");
    events->upload_ended(5, "u1", "private", "r", nullptr, 1, stored, "/r/raw/x.jpg");
  });
  t.join();
  EXPECT_TRUE(got.empty()) << "delivered before the event loop ran";
  // Twenty from the loop plus the two stored uploads with a null user or null name: the hook hears
  // of those although no signal is emitted. The broken-off upload is not among them.
  ASSERT_EQ(hooked.size(), 22u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(hooked[i], "5 u1 /r/raw/" + std::to_string(i) + ".jpg");
  for (bool main_thread : hook_on_main) EXPECT_FALSE(main_thread);
  QElapsedTimer timer;
  timer.start();
  while (got.size() < 21 && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // One more pass gives a surplus event the chance to arrive, so the count below catches too many
  // as well as too few.
  QCoreApplication::processEvents();
  ASSERT_EQ(got.size(), 21u);
  // The null path arrives as an empty string, hence two spaces in a row. Emitted after the twenty,
  // it must also come last.
  EXPECT_EQ(got[20], "u1  " + std::to_string(static_cast<int>(proto::UploadResult::kBrokenOff)));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(got[i], "u1 /r/raw/" + std::to_string(i) + ".jpg 0");
    EXPECT_TRUE(on_main[i]);
  }
  QObject::disconnect(conn);
}
