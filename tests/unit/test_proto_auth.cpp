// The sign-in request through the real request loop over a socketpair.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded_copy.h"
#include "base/fs.h"
#include "protocol/command_table.h"
#include "protocol/commands.h"
#include "protocol/connection.h"
#include "tests/support/loop_peer.h"
#include "tests/support/test_events.h"
#include "tests/support/test_server.h"

using namespace tavri;

namespace {

// Sends sign-in blocks over a socketpair and checks the exact answer, the users reported as signed
// in and the peers trusted afterwards. fill_context gives each connection the token and a receiver
// that adds users to one shared list. take_users returns that list and empties it, so a test sees
// the sign-ins since the previous call. The list outlives a single test, which is why SetUp
// empties it first.
constexpr char kToken[] = "a1b2c3d4";

// Guards g_users on both sides, so the request loop may report a user from another thread than the
// test's.
std::mutex g_users_lock;
std::vector<std::string> g_users;

void record_user(const char* user) {
  std::lock_guard<std::mutex> g(g_users_lock);
  g_users.emplace_back(user);
}

std::vector<std::string> take_users() {
  std::lock_guard<std::mutex> g(g_users_lock);
  std::vector<std::string> out;
  // Swapping under the lock reads and empties the list in one step, so a user added meanwhile is
  // not lost.
  out.swap(g_users);
  return out;
}

// The receiver of every connection of these tests: records each signed-in user.
TestEvents* sign_in_recorder() {
  // Built on the first call and never deleted, so the pointer in a connection stays valid however
  // late that connection ends.
  static TestEvents* events = [] {
    auto* e = new TestEvents;
    e->on_signed_in = record_user;
    return e;
  }();
  return events;
}

// The test's token, the sign-in recorder and a data folder that is not there;
// the connection's fd, buffer and size are already set.
void fill_context(proto::Connection* ctx, uint32_t peer_ip = 0) {
  ctx->peer_ip = peer_ip;
  base::bounded::copy(ctx->token, kToken);
  ctx->events = sign_in_recorder();
  proto::set_data_folder(ctx, "/nonexistent-data-folder");
}

class ProtoAuth : public testing::Test {
 protected:
  void SetUp() override { take_users(); }

  std::string sign_in(const std::string& block, uint32_t peer = 0) {
    LoopPeer c(server_.context, [peer](proto::Connection* ctx) { fill_context(ctx, peer); });
    EXPECT_TRUE(c.ok());
    c.send(block);
    bool closed = false;
    // Reading goes on until the server closes, so the answer includes anything sent after the
    // expected block.
    std::string answer = c.read_to_close(&closed);
    EXPECT_TRUE(closed) << "the server kept the connection open";
    return answer;
  }

  TestServer server_;
};

// The two answers differ only in the digit after authr. A wrong token gets the full refusal,
// whereas a user name that breaks the rule gets no bytes at all.
const std::string kYes = "authr:1\r\ndev:mac\r\nver:1.0.0\r\n\r\n";
const std::string kNo = "authr:0\r\ndev:mac\r\nver:1.0.0\r\n\r\n";

TEST_F(ProtoAuth, AnswersByteForByte) {
  struct Case {
    const char* what;
    std::string block;
    std::string answer;
  };
  // The blank line that ends a block is left out here, so each case can add its token line first.
  const std::string head = "cmd:auth\r\nver:2.3\r\ndev:phone\r\nuser:ann\r\n";
  // The token must match in full: a prefix, a longer value or a trailing space is refused. The
  // case with a zero byte needs its explicit length: 14 characters of "token:a1b2c3d4", the zero
  // byte and "x" make 16.
  const std::vector<Case> cases = {
      {"right token", head + "token:a1b2c3d4\r\n\r\n", kYes},
      {"right token in quotes, key in capitals", head + "TOKEN: \"a1b2c3d4\"\r\n\r\n", kYes},
      {"wrong token", head + "token:deadbeef\r\n\r\n", kNo},
      {"missing token", head + "\r\n", kNo},
      {"empty token", head + "token:\r\n\r\n", kNo},
      {"over-long token", head + "token:" + std::string(300, 'a') + "\r\n\r\n", kNo},
      {"token followed by a space", head + "token:a1b2c3d4 \r\n\r\n", kNo},
      {"20 bytes starting with the token", head + "token:a1b2c3d4" + std::string(12, '0') + "\r\n\r\n", kNo},
      {"prefix of the token", head + "token:a1b2c3\r\n\r\n", kNo},
      {"token with a NUL inside", head + std::string("token:a1b2c3d4\0x", 16) + "\r\n\r\n", kNo},
      {"missing user", "cmd:auth\r\ntoken:a1b2c3d4\r\n\r\n", kNo},
      {"user breaking the name rule", "cmd:auth\r\nuser:..\r\ntoken:a1b2c3d4\r\n\r\n", ""},
      {"user with a slash", "cmd:auth\r\nuser:a/b\r\ntoken:a1b2c3d4\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sign_in(c.block), c.answer);
    // Taken in every round, so a user reported by one case cannot count for the next.
    std::vector<std::string> users = take_users();
    if (c.answer == kYes) {
      EXPECT_EQ(users, std::vector<std::string>{"ann"});
    } else {
      EXPECT_TRUE(users.empty());
    }
  }
}

TEST_F(ProtoAuth, EverySignInRegistersTheUserAgain) {
  const std::string block = "cmd:auth\r\nuser:Zoë Li\r\ntoken:a1b2c3d4\r\n\r\n";
  EXPECT_EQ(sign_in(block), kYes);
  EXPECT_EQ(sign_in(block), kYes);
  EXPECT_EQ(take_users(), (std::vector<std::string>{"Zoë Li", "Zoë Li"}));
}

TEST_F(ProtoAuth, OnlyARightTokenTrustsThePeerAddress) {
  const uint32_t good_peer = 0x0a0000c1;
  const uint32_t bad_peer = 0x0a0000c2;
  // The wrong token goes first, while neither address is trusted, so the first two checks cannot
  // be met by an earlier success.
  EXPECT_EQ(sign_in("cmd:auth\r\nuser:ann\r\ntoken:00000000\r\n\r\n", bad_peer), kNo);
  EXPECT_FALSE(server_.context.peers().is_trusted(bad_peer));
  EXPECT_FALSE(server_.context.peers().is_trusted(good_peer));
  EXPECT_EQ(sign_in("cmd:auth\r\nuser:ann\r\ntoken:a1b2c3d4\r\n\r\n", good_peer), kYes);
  EXPECT_TRUE(server_.context.peers().is_trusted(good_peer));
  EXPECT_FALSE(server_.context.peers().is_trusted(bad_peer));
}

TEST_F(ProtoAuth, AnswerEndsTheConnectionEvenWithMoreRequestsWaiting) {
  LoopPeer c(server_.context, [](proto::Connection* ctx) { fill_context(ctx); });
  ASSERT_TRUE(c.ok());
  const std::string block = "cmd:auth\r\nuser:ann\r\ntoken:a1b2c3d4\r\n\r\n";
  // Both blocks arrive at once, so the second is already waiting when the first is answered. One
  // answer and one recorded user show that it was not handled.
  c.send(block + block);
  bool closed = false;
  EXPECT_EQ(c.read_to_close(&closed), kYes);
  EXPECT_TRUE(closed);
  EXPECT_EQ(take_users().size(), 1u);
}

}  // namespace
