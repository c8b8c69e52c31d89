// The upload activity events of the request loop (begin, progress, end with
// its reason) and the wrong-token event, through the real loop over loopback
// TCP into a temporary data folder.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_copy.h"
#include "protocol/command_table.h"
#include "protocol/commands.h"
#include "protocol/connection.h"
#include "protocol/upload_body.h"
#include "protocol/upload_result.h"
#include "tests/support/loop_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_events.h"
#include "tests/support/test_server.h"
#include "tests/support/upload_fixtures.h"

using namespace tavri;

namespace {

constexpr char kToken[] = "0e0e0e0e";
constexpr uint32_t kPeer = 0x0501a8c0;  // 192.168.1.5 in network order

struct Event {
  std::string kind;  // begin, progress, end, bad_token
  std::string user, access, album, name;
  int64_t a = 0;  // length (begin), written (progress, end), peer (bad_token)
  int64_t b = 0;  // length (progress)
  proto::UploadResult result = proto::UploadResult::kStored;  // end
  bool has_path = false;                                      // end: a stored path was given
  std::string path;                                           // end: the stored path
};

std::mutex g_lock;
std::vector<Event> g_events;

void record(Event e) {
  std::lock_guard<std::mutex> g(g_lock);
  g_events.push_back(std::move(e));
}
std::vector<Event> take() {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<Event> out;
  out.swap(g_events);
  return out;
}

Event named(const char* kind, const char* user = "", const char* access = "", const char* album = "",
            const char* name = "") {
  Event e;
  e.kind = kind;
  e.user = user;
  e.access = access;
  e.album = album;
  e.name = name;
  return e;
}

// The receiver every connection of these tests reports to: it records the
// upload and wrong-token events in order.
TestEvents* recorder() {
  static TestEvents* events = [] {
    auto* e = new TestEvents;
    e->on_upload_began = [](int, const char* user, const char* access, const char* album, const char* name,
                            int64_t length) {
      Event ev = named("begin", user, access, album, name);
      ev.a = length;
      record(ev);
    };
    e->on_upload_progressed = [](int, int64_t written, int64_t length) {
      Event ev = named("progress");
      ev.a = written;
      ev.b = length;
      record(ev);
    };
    e->on_upload_ended = [](int, const char* user, const char* access, const char* album, const char* name,
                            int64_t written, proto::UploadResult result, const char* stored_path) {
      Event ev = named("end", user, access, album, name);
      ev.a = written;
      ev.result = result;
      ev.has_path = stored_path != nullptr;
      if (stored_path != nullptr) ev.path = stored_path;
      record(ev);
    };
    e->on_wrong_token = [](uint32_t peer) {
      Event ev = named("bad_token");
      ev.a = peer;
      record(ev);
    };
    return e;
  }();
  return events;
}

void setup(proto::Connection* ctx, const std::string& data) {
  upload_context(ctx, kToken, data);
  ctx->peer_ip = kPeer;
  ctx->events = recorder();
}

std::string push_block(const std::string& token, const std::string& access, const std::string& name, size_t len) {
  std::string b = "cmd:push\r\n";
  if (!token.empty()) b += "token:" + token + "\r\n";
  return b + "user:ann\r\naccess:" + access + "\r\ndir:Trip\r\nfname:" + name + "\r\nlen:" + std::to_string(len) +
         "\r\n\r\n";
}

class UploadEvents : public testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path + "/kelpbox_data";
    take();
  }
  TempDir tmp_;
  std::string data_;
  TestServer server_;
};

}  // namespace

// A body sent in pauses: begin, rising progress below the length, and one end
// "stored" with the whole length and the path of the stored file, whether the
// body goes by splice or through the receive buffer.
TEST_F(UploadEvents, CompleteUploadBeginsProgressesAndEndsStored) {
  for (bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "splice" : "copy");
    proto::ServerOptions options;
    options.splice_bodies = splice;
    TestServer server(options);
    const std::string name = splice ? "a.jpg" : "b.jpg";
    const size_t kSize = 1 << 20;
    const std::string body = random_bytes(kSize, 9);
    {
      LoopPeer c(
          server.context, [&](proto::Connection* ctx) { setup(ctx, data_); }, LoopLink::kTcp);
      ASSERT_TRUE(c.send(push_block(kToken, "shared", name, kSize)));
      for (size_t sent = 0; sent < kSize; sent += kSize / 4) {
        // Longer than the 100 ms between progress events.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_TRUE(c.send(body.substr(sent, kSize / 4)));
      }
      c.finish();
    }
    std::vector<Event> ev = take();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front().kind, "begin");
    EXPECT_EQ(ev.front().user, "ann");
    EXPECT_EQ(ev.front().access, "public");  // any value but "private" is public
    EXPECT_EQ(ev.front().album, "Trip");
    EXPECT_EQ(ev.front().name, name);
    EXPECT_EQ(ev.front().a, static_cast<int64_t>(kSize));
    int64_t last = 0;
    size_t progress = 0;
    for (size_t i = 1; i + 1 < ev.size(); ++i) {
      ASSERT_EQ(ev[i].kind, "progress");
      EXPECT_GT(ev[i].a, last);
      EXPECT_LT(ev[i].a, static_cast<int64_t>(kSize));
      EXPECT_EQ(ev[i].b, static_cast<int64_t>(kSize));
      last = ev[i].a;
      ++progress;
    }
    EXPECT_GE(progress, 1u);
    EXPECT_EQ(ev.back().kind, "end");
    EXPECT_EQ(ev.back().name, name);
    EXPECT_EQ(ev.back().a, static_cast<int64_t>(kSize));
    EXPECT_EQ(ev.back().result, proto::UploadResult::kStored);
    EXPECT_TRUE(ev.back().has_path);
    EXPECT_EQ(ev.back().path, data_ + "/ann/public/Trip/raw/" + name);
  }
}

// Requests that end otherwise: each gives the events of its row and nothing else.
TEST_F(UploadEvents, BrokenOffRefusedAndWrongTokens) {
  struct Case {
    const char* what;
    std::string wire;
    size_t hold_open_for;  // bytes of body sent before the phone goes; 0: send all and close
    std::vector<std::string> kinds;
    int64_t end_written;
    proto::UploadResult end_result = proto::UploadResult::kStored;  // of the "end" event, when the row has one
  };
  const Case cases[] = {
      {"cut off half-way",
       push_block(kToken, "private", "c.jpg", 100000) + random_bytes(40000, 1),
       40000,
       {"begin", "end"},
       40000,
       proto::UploadResult::kBrokenOff},
      {"refused name", push_block(kToken, "private", "..", 10) + "0123456789", 0, {}, 0},
      {"wrong token on a push", push_block("ffffffff", "private", "d.jpg", 10) + "0123456789", 0, {"bad_token"}, 0},
      {"no token on a push", push_block("", "private", "e.jpg", 10) + "0123456789", 0, {}, 0},
      {"wrong token on a sign-in", "cmd:auth\r\nuser:ann\r\ntoken:ffffffff\r\n\r\n", 0, {"bad_token"}, 0},
      {"right token on a sign-in", std::string("cmd:auth\r\nuser:ann\r\ntoken:") + kToken + "\r\n\r\n", 0, {}, 0},
      {"right token, no user", std::string("cmd:auth\r\ntoken:") + kToken + "\r\n\r\n", 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      LoopPeer peer(
          server_.context, [&](proto::Connection* ctx) { setup(ctx, data_); }, LoopLink::kTcp);
      ASSERT_TRUE(peer.send(c.wire));
      if (c.hold_open_for > 0) {
        // Until the bytes sent are in the temporary file, then the phone goes.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
          auto temps = upload_temps(data_, true);
          if (temps.size() == 1 && read_file(temps[0]).size() == c.hold_open_for) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        peer.drop();
      } else {
        peer.finish();
      }
    }
    std::vector<std::string> kinds;
    std::vector<Event> ev = take();
    for (const Event& e : ev)
      if (e.kind != "progress") kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds);
    for (const Event& e : ev) {
      if (e.kind == "end") {
        EXPECT_EQ(e.a, c.end_written);
        EXPECT_EQ(e.result, c.end_result);
        // Only a stored upload names a stored file.
        EXPECT_FALSE(e.has_path) << e.path;
        EXPECT_EQ(e.name, "c.jpg");
      }
      if (e.kind == "bad_token") {
        EXPECT_EQ(e.a, static_cast<int64_t>(kPeer));
      }
    }
  }
}
