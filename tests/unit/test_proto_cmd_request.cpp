// The request-value helpers every command handler reads its keys with.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "protocol/cmd_request.h"
#include "protocol/http_header.h"

using namespace tavri;

namespace {

struct Request {
  std::string block;
  proto::HeaderEntry* headers = nullptr;
  proto::Connection ctx{};
  explicit Request(std::string text) : block(std::move(text)) {
    headers = proto::parse_header_block(block.data(), static_cast<int>(block.size()));
    ctx.headers = headers;
    ctx.fd = -1;
  }
  ~Request() { proto::free_headers(headers); }
};

struct ValueCase {
  const char* what;
  std::string block;
  size_t cap;
  bool value_ok;
  bool name_ok;
  const char* expected;  // dst after read_value
};

TEST(CmdRequest, ValueAndNameTable) {
  const ValueCase cases[] = {
      {"plain", std::string("dir:Trip 2024\r\n\r\n"), 64, true, true, "Trip 2024"},
      {"missing key", std::string("other:x\r\n\r\n"), 64, false, false, ""},
      {"NUL inside", std::string("dir:ab\0cd\r\n\r\n", 13), 64, false, false, ""},
      {"just fits", std::string("dir:abc\r\n\r\n"), 4, true, true, "abc"},
      {"one byte too long", std::string("dir:abcd\r\n\r\n"), 4, false, false, ""},
      {"dot dot", std::string("dir:..\r\n\r\n"), 64, true, false, ".."},
      {"slash", std::string("dir:a/b\r\n\r\n"), 64, true, false, "a/b"},
      {"empty", std::string("dir:\r\n\r\n"), 64, true, false, ""},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    Request r(c.block);
    char dst[64];
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(proto::read_value(&r.ctx, "dir", dst, c.cap), c.value_ok);
    EXPECT_STREQ(dst, c.expected);
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(proto::read_name(&r.ctx, "DIR", dst, c.cap), c.name_ok);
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
  ASSERT_EQ(read(sv[1], &got[0], got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, text);

  EXPECT_EQ(proto::send_answer(&ctx, text.data(), 0), -1);
  EXPECT_EQ(proto::send_answer(&ctx, text.data(), -1), -1);
  EXPECT_EQ(proto::send_answer(&ctx, std::string()), -1);

  close(sv[1]);
  EXPECT_EQ(proto::send_answer(&ctx, text), -1);
  close(sv[0]);
}

}  // namespace
