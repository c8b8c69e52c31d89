// The request-value helpers every command handler reads its keys with.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/cmd_request.h"
#include "protocol/http_header.h"

using namespace tavri;

namespace {

// Keeps a header block and its parsed entries alive together. The destructor body frees the
// entries before the block string is destroyed.
struct Request {
  std::string block;
  proto::HeaderEntry* headers = nullptr;
  proto::Connection ctx{};
  explicit Request(std::string text) : block(std::move(text)) {
    headers = proto::parse_header_block(block.data(), static_cast<int>(block.size()));
    ctx.headers = headers;
    // -1 is no descriptor, so a write through this context would fail instead of reaching an open
    // file.
    ctx.fd = -1;
  }
  ~Request() { proto::free_headers(headers); }
};

struct ValueCase {
  const char* what;
  std::string block;
  // Capacity counts the terminating NUL: with 4, "abc" fits and "abcd" is refused. The loop passes
  // it for a 64-byte buffer, so no row may exceed 64.
  size_t cap;
  bool value_ok;
  bool name_ok;
  const char* expected;  // dst after read_value
  // Matched as a substring, so rows ending in ": " leave the reason that follows unchecked.
  const char* logged;    // the message of the one error line read_name writes; null: no line
};

// Names with the answers' separators are ordinary names; a refused value is
// logged once, escaped, and a missing key is not logged at all.
TEST(CmdRequest, ValueAndNameTable) {
  // The NUL row passes its length, 13, because building the string from a plain literal would stop
  // at the embedded NUL and lose the rest of the block.
  const ValueCase cases[] = {
      {"plain", std::string("dir:Trip 2024\r\n\r\n"), 64, true, true, "Trip 2024", nullptr},
      {"colon", std::string("dir:Paris: Day 1\r\n\r\n"), 64, true, true, "Paris: Day 1", nullptr},
      {"comma", std::string("dir:Kids, 2024\r\n\r\n"), 64, true, true, "Kids, 2024", nullptr},
      {"bar", std::string("dir:A|B\r\n\r\n"), 64, true, true, "A|B", nullptr},
      {"missing key", std::string("other:x\r\n\r\n"), 64, false, false, "", nullptr},
      {"NUL inside", std::string("dir:ab\0cd\r\n\r\n", 13), 64, false, false, "",
       "#refused DIR ab\\x00cd: longer than 63 bytes or holds a NUL#"},
      {"just fits", std::string("dir:abc\r\n\r\n"), 4, true, true, "abc", nullptr},
      {"one byte too long", std::string("dir:abcd\r\n\r\n"), 4, false, false, "",
       "#refused DIR abcd: longer than 3 bytes or holds a NUL#"},
      {"dot dot", std::string("dir:..\r\n\r\n"), 64, true, false, "..", "#refused DIR ..: "},
      {"slash", std::string("dir:a/b\r\n\r\n"), 64, true, false, "a/b", "#refused DIR a/b: "},
      {"empty", std::string("dir:\r\n\r\n"), 64, true, false, "", "#refused DIR : "},
      {"escape", std::string("dir:a\x1b[2Jb\r\n\r\n"), 64, true, false, "a\x1b[2Jb", "#refused DIR a\\x1b[2Jb: "},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    Request r(c.block);
    char dst[64];
    // The filler makes a refused value's empty result count: dst reads as "" only if read_value
    // itself wrote the terminator.
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(proto::read_value(&r.ctx, "dir", dst, c.cap), c.value_ok);
    EXPECT_STREQ(dst, c.expected);
    std::memset(dst, 'x', sizeof dst);
    testing::internal::CaptureStdout();
    // The blocks spell the key "dir", so asking for "DIR" also checks that lookup ignores case;
    // the log line shows the caller's spelling.
    bool named = proto::read_name(&r.ctx, "DIR", dst, c.cap);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(named, c.name_ok);
    if (c.logged == nullptr) {
      EXPECT_EQ(out, "");
    } else {
      const std::string head = "[ERROR] cmd_request.cpp read_name ";
      EXPECT_EQ(out.substr(0, head.size()), head) << out;
      EXPECT_NE(out.find(c.logged), std::string::npos) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      // A raw escape byte could drive the terminal showing the log, so it must appear only as the
      // text \x1b.
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
  }
}

TEST(CmdRequest, OnlyExactlyPrivateIsPrivate) {
  EXPECT_TRUE(proto::is_private("private"));
  for (const char* other : {"public", "Private", "private ", "", "priv"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(proto::is_private(other));
  }
}

TEST(CmdRequest, AnswerSendsAllOrFails) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  proto::Connection ctx{};
  ctx.fd = sv[0];
  const std::string text = "fname:a.jpg\r\nflen:3\r\n\r\n";
  EXPECT_EQ(proto::send_answer(&ctx, text), 0);
  std::string got(text.size(), '\0');
  // The 23 bytes are already queued when send_answer returns, so one read gets them all; a short
  // send fails the size check.
  ASSERT_EQ(read(sv[1], &got[0], got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, text);

  // The peer is still open here, so these three failures come from the length alone.
  EXPECT_EQ(proto::send_answer(&ctx, text.data(), 0), -1);
  EXPECT_EQ(proto::send_answer(&ctx, text.data(), -1), -1);
  EXPECT_EQ(proto::send_answer(&ctx, std::string()), -1);

  close(sv[1]);
  // Writing to a closed peer raises SIGPIPE by default, which would end the test run; getting -1
  // back needs that signal suppressed.
  EXPECT_EQ(proto::send_answer(&ctx, text), -1);
  close(sv[0]);
}

}  // namespace
