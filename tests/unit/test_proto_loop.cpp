// The request loop driven over a socketpair by a scripted peer, with test
// handlers installed in place of the real commands.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_copy.h"
#include "protocol/command_table.h"
#include "protocol/connection.h"
#include "protocol/peer_trust.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

using namespace tavri;

namespace {

// SetUp copies this into the connection, while the scripts spell the same value out in their
// "token:" lines. Changing it here means changing those texts too.
const char kToken[] = "a1b2c3d4";

// What a test handler saw when it was called.
struct Served {
  proto::Command cmd = proto::Command::kNone;
  std::string user;
  std::string user_dir;
  int http_mode = 0;
  int keep_alive = 0;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> params;
  // Stays -1 when the request has no header list. An offset of 0 shows that the block was parsed
  // from the very start of the buffer.
  long first_key_offset = -1;  // of the request's first entry in the receive buffer
  std::string tmp_path;        // uploads: the temporary file
  std::string body;            // uploads: the bytes written
};

// Handlers run on the loop's thread while the test reads from its own, so g_served and g_last_tmp
// are touched under this lock once a loop is running.
std::mutex g_mu;
std::vector<Served> g_served;
// What test_request returns for a GET. It is written before run() starts the loop thread, so the
// handler reads it without the lock.
int g_get_result = 0;
std::string g_last_tmp;  // temporary file of the latest upload begun

void record(const Served& s) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_served.push_back(s);
}

size_t served_count() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_served.size();
}

// Copies the request into strings of its own. The header keys point into ctx->buf, which later
// requests reuse, so a record holding pointers would change under the test.
Served snapshot(proto::Connection* ctx) {
  Served s;
  s.cmd = ctx->cmd;
  s.user = ctx->user;
  s.user_dir = ctx->user_dir;
  s.http_mode = ctx->http_mode;
  s.keep_alive = ctx->keep_alive;
  // The target is taken only for a GET; for other commands uri stays empty. It is copied by
  // length, so nothing here depends on a terminator.
  if (ctx->cmd == proto::Command::kGet && ctx->url.uri) s.uri.assign(ctx->url.uri, ctx->url.uri_len);
  for (const proto::HeaderEntry* p = ctx->params; p; p = p->next) {
    s.params.emplace_back(std::string(p->key, p->key_len), std::string(p->value, p->value_len));
  }
  if (ctx->headers) s.first_key_offset = static_cast<long>(ctx->headers->key - ctx->buf);
  return s;
}

void answer(proto::Connection* ctx, const std::string& text) {
  proto::send_data(ctx->fd, text.data(), static_cast<int>(text.size()));
}

// Any request: records it and answers "ok:<name>".
int test_request(proto::Connection* ctx) {
  // Recorded before the answer goes out, so a peer that holds the answer can rely on the record
  // being there.
  record(snapshot(ctx));
  answer(ctx, std::string("ok:") + proto::command_name(ctx->cmd) + "\r\n\r\n");
  // The answer has already been sent at this point, so a GET made to fail still shows "ok:GET"
  // ahead of whatever the loop adds.
  return ctx->cmd == proto::Command::kGet ? g_get_result : 0;
}

// A small upload in the way the real one works: the body goes to a hidden
// temporary file in the user folder, renamed over the final name when complete.
thread_local Served t_upload;

// Called once per portion of the body. A null ctx->fp marks the first call, which reads the header
// block and opens the temporary file; each call then takes what the buffer holds for this body. It
// returns 0 both while bytes are still missing and when the file is complete, and -1 when the
// upload cannot begin. Between calls the state lives in ctx and t_upload.
int test_upload(proto::Connection* ctx) {
  if (ctx->fp == nullptr) {
    int64_t len = 0;
    char fname[256];
    // Both headers are checked before anything is created, so a refused request leaves no folder
    // or file behind.
    if (proto::header_int64(ctx->headers, "len", &len) != 0 || len < 0) return -1;
    if (proto::copy_header(ctx->headers, "fname", fname, sizeof fname) != 0) return -1;
    ::mkdir(ctx->user_dir, 0755);
    if (base::bounded::format(ctx->path, sizeof ctx->path, "%s/%s", ctx->user_dir, fname) < 0) return -1;
    // The template is written anew for each upload because mkostemp replaces the X's in place with
    // the name it chose. Keeping the file in the same folder as the final name lets the rename
    // replace that name in one step.
    if (base::bounded::format(ctx->tmp_path, sizeof ctx->tmp_path, "%s/.upload-XXXXXX", ctx->user_dir) < 0) return -1;
    int fd = ::mkostemp(ctx->tmp_path, O_CLOEXEC);
    if (fd < 0) return -1;
    ctx->fp = ::fdopen(fd, "wb");
    // Until fdopen succeeds the descriptor belongs to this function and must be closed by hand;
    // afterwards fclose closes it.
    if (ctx->fp == nullptr) {
      ::close(fd);
      return -1;
    }
    ctx->length = len;
    ctx->written = 0;
    // Taken now, while the header list still exists: it is freed before the record is stored at
    // the end, and later body reads reuse the buffer its keys point into.
    t_upload = snapshot(ctx);
    t_upload.tmp_path = ctx->tmp_path;
    std::lock_guard<std::mutex> lock(g_mu);
    // Kept apart from ctx because ctx->tmp_path is emptied when an upload ends, and a test still
    // needs the name to look for the file.
    g_last_tmp = ctx->tmp_path;
  }
  int64_t left = ctx->length - ctx->written;
  // Never takes more than this body needs. With len 5 and "HELLO" followed by another block in the
  // buffer, left is 5 and take is 5, so the next block stays buffered. The narrowing cast is
  // reached only when left is below used, so the value fits an int.
  int take = left < ctx->used ? static_cast<int>(left) : ctx->used;
  if (take > 0) {
    std::fwrite(ctx->buf + ctx->start, 1, static_cast<size_t>(take), ctx->fp);
    t_upload.body.append(ctx->buf + ctx->start, static_cast<size_t>(take));
    // start and used move by the same amount, so their sum, the end of the received data, stays
    // put and the loop finds the next request at start.
    ctx->start += take;
    ctx->used -= take;
    ctx->written += take;
  }
  // A length of 0 passes straight through here on the first call, so an empty file completes
  // without waiting for more input.
  if (ctx->written < ctx->length) return 0;
  // Closing flushes the stream, so the bytes have been handed to the file before the final name
  // points to it.
  std::fclose(ctx->fp);
  // A null fp tells the next call that a new upload begins, and leaves nothing open for
  // discard_upload to close.
  ctx->fp = nullptr;
  std::rename(ctx->tmp_path, ctx->path);
  // After the rename this name no longer exists. Emptying it keeps later cleanup from acting on
  // it.
  ctx->tmp_path[0] = '\0';
  proto::free_headers(ctx->headers);
  ctx->headers = nullptr;
  // Only complete uploads are recorded, which is why an interrupted one leaves served_count() at
  // 0.
  record(t_upload);
  // Answers with what follows the last slash: for ".../u/a.jpg" that is "done:a.jpg".
  answer(ctx, "done:" + std::string(ctx->path).substr(std::string(ctx->path).rfind('/') + 1) + "\r\n\r\n");
  return 0;
}

// A loopback address no earlier test of this process has used: the set of
// trusted peers lives as long as the process.
uint32_t fresh_peer_address() {
  static std::atomic<uint32_t> next{0x7f100000};
  return htonl(next++);
}

// Polls up to 10000 times with a sleep of 1 ms, so it gives up after roughly ten seconds or
// somewhat more. The result must be checked: false means the condition never held.
template <typename Pred>
bool wait_until(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The peer side of the connection.
struct Peer {
  int fd;
  // The loop's own end, used here only to ask how many bytes it has not read yet. Reading from it
  // would take input away from the loop.
  int server_fd;

  void send(const std::string& bytes) const {
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it SIGPIPE
      // could end the whole test process.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the loop has already ended
      off += static_cast<size_t>(n);
    }
  }
  // One byte at a time, each sent only after the loop has read the one before.
  void send_bytewise(const std::string& bytes) const {
    for (char c : bytes) {
      // FIONREAD reports 0 once the loop has taken the previous byte, so no two bytes can be
      // picked up by one read. The last byte is sent without waiting for it to be read.
      ASSERT_TRUE(wait_until([&] {
        int queued = 0;
        return ::ioctl(server_fd, FIONREAD, &queued) == 0 && queued == 0;
      }));
      send(std::string(1, c));
    }
  }
};

struct RunResult {
  std::string answer;
  bool ended_alone = false;  // the loop ended without the peer closing first
};

// Keeps one Connection for the whole test. A test may set ctx_ fields such as peer_ip or token
// before run(), and may inspect ctx_ afterwards without a lock because run() joins the loop thread
// before it returns.
class RequestLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path;
    ASSERT_FALSE(root_.empty());
    data_ = root_ + "/kelpbox_data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);

    buffer_.assign(proto::kBufferSize, '\0');
    // Zeroing gives null pointers, empty strings and cleared flags. It has to come before the
    // fields below are set, and set_data_folder relies on the empty user to make the user folder
    // equal the data folder.
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.server = &server_.context;
    ctx_.buf = buffer_.data();
    ctx_.size = proto::kBufferSize;
    ASSERT_GE(base::bounded::copy(ctx_.token, kToken), 0);
    proto::set_data_folder(&ctx_, data_.c_str());

    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_served.clear();
      g_last_tmp.clear();
    }
    g_get_result = 0;
    // Covers the codes from 0 up to kGet. A command numbered above kGet would get no test handler
    // from this loop.
    for (int code = 0; code <= static_cast<int>(proto::Command::kGet); ++code)
      server_.context.set_handler(static_cast<proto::Command>(code), test_request);
    // Must follow the loop above, which would otherwise put test_request back in place for kPush.
    server_.context.set_handler(proto::Command::kPush, test_upload);
  }

  // Runs serve_connection over a socketpair while `script` plays the phone. With
  // close_write the peer closes its sending side after the script. Reads every
  // answer byte until the loop's side is shut, waiting at most 20 seconds.
  RunResult run(const std::function<void(const Peer&)>& script, bool close_write = true) {
    // sv[0] is the loop's end and sv[1] the peer's.
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Applies to the peer's end only. If the loop hangs, recv fails after 20 seconds and the test
    // goes on to its checks instead of blocking forever.
    timeval tv{20, 0};
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Each run is a new connection: nothing of the previous one is carried over.
    ctx_.fd = sv[0];
    // peer_ip and token are deliberately absent from this reset, since tests set them before
    // calling run().
    ctx_.start = ctx_.used = 0;
    ctx_.verified = 0;
    ctx_.http_mode = 0;
    ctx_.user[0] = '\0';
    // The user was just emptied, so this brings user_dir back to the data folder itself.
    proto::set_data_folder(&ctx_, ctx_.data_dir);
    std::atomic<bool> done{false};
    std::thread loop([&] {
      EXPECT_EQ(proto::serve_connection(&ctx_), 0);
      // Set before the shutdown. The shutdown is what ends the peer's recv, so by the time the
      // peer sees the end of the stream the flag is already true.
      done = true;
      ::shutdown(sv[0], SHUT_RDWR);
    });
    Peer peer{sv[1], sv[0]};
    script(peer);
    // Closes one direction only: the loop reads the end of input but can still send its remaining
    // answers.
    if (close_write) ::shutdown(sv[1], SHUT_WR);
    RunResult r;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(sv[1], chunk, sizeof chunk, 0);
      if (n <= 0) break;
      r.answer.append(chunk, static_cast<size_t>(n));
    }
    // Tells something only for runs with close_write=false. After a half close the loop ends on
    // the end of input and sets the flag as well.
    r.ended_alone = done.load();
    // Reached when the wait timed out: shutting both directions wakes a loop blocked on the
    // socket, so that the join below can return.
    if (!r.ended_alone) ::shutdown(sv[1], SHUT_RDWR);
    // Joined before the descriptors are closed, so the loop cannot touch a number that has been
    // given to something else.
    loop.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return r;
  }

  // Returns a copy, so callers can keep using it without holding the lock.
  std::vector<Served> served() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_served;
  }

  // Adds the empty line that ends a header block. The lines passed in must each end in "\r\n"
  // already.
  static std::string req(const std::string& lines) { return lines + "\r\n"; }

  std::vector<std::string> stray_upload_files(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(".upload-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // Declared first and so destroyed last: the folder outlives server_ and the connection.
  TempDir dir_{"tavri-loop"};
  std::string root_;
  std::string data_;
  std::vector<char> buffer_;
  TestServer server_;
  proto::Connection ctx_;
};

TEST_F(RequestLoop, BlockSplitIntoOneByteSends) {
  RunResult r = run([](const Peer& p) { p.send_bytewise(req("cmd:ls\r\ntoken:a1b2c3d4\r\nuser:u1\r\n")); });
  EXPECT_EQ(r.answer, "ok:ls\r\n\r\n");
  std::vector<Served> s = served();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cmd, proto::Command::kLs);
  EXPECT_EQ(s[0].user, "u1");
  EXPECT_EQ(s[0].user_dir, data_ + "/u1");
  EXPECT_EQ(s[0].first_key_offset, 0);
}

TEST_F(RequestLoop, TwoUploadsAndAListingInOneRead) {
  // The second upload and the listing carry no token, since the first request already verified the
  // connection. A handler that took one byte too many would damage the block behind its body.
  std::string bytes = req("cmd:push\r\ntoken:a1b2c3d4\r\nuser:u\r\nfname:a.jpg\r\nlen:5\r\n") + "HELLO" +
                      req("cmd:push\r\nuser:u\r\nfname:b.jpg\r\nlen:3\r\n") + "XYZ" + req("cmd:ls\r\n");
  RunResult r = run([&](const Peer& p) { p.send(bytes); });
  EXPECT_EQ(r.answer, "done:a.jpg\r\n\r\ndone:b.jpg\r\n\r\nok:ls\r\n\r\n");
  std::vector<Served> s = served();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].body, "HELLO");
  EXPECT_EQ(s[1].body, "XYZ");
  EXPECT_EQ(s[2].cmd, proto::Command::kLs);
  EXPECT_EQ(read_file(data_ + "/u/a.jpg"), "HELLO");
  EXPECT_EQ(read_file(data_ + "/u/b.jpg"), "XYZ");
  EXPECT_TRUE(stray_upload_files(data_ + "/u").empty());
}

TEST_F(RequestLoop, UploadBodyAcrossManyReads) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += static_cast<char>('a' + i % 26);
  std::string head = req("cmd:push\r\ntoken:a1b2c3d4\r\nuser:u\r\nfname:big.bin\r\nlen:20000\r\n");
  RunResult r = run([&](const Peer& p) {
    p.send(head + body.substr(0, 100));
    // The header travels with the first 100 bytes; the other 19900 follow in seven sends, six of
    // 3000 bytes and one of 1900. The listing behind them shows that the body ended at the right
    // byte.
    for (size_t off = 100; off < body.size(); off += 3000) p.send(body.substr(off, 3000));
    p.send(req("cmd:ls\r\n"));
  });
  EXPECT_EQ(r.answer, "done:big.bin\r\n\r\nok:ls\r\n\r\n");
  EXPECT_EQ(read_file(data_ + "/u/big.bin"), body);
}

TEST_F(RequestLoop, StrayEmptyBlocksAreDropped) {
  std::string bytes = "\r\n\r\n" + req("cmd:push\r\ntoken:a1b2c3d4\r\nuser:u\r\nfname:a.jpg\r\nlen:2\r\n") + "OK" +
                      "\r\n\r\n\r\n\r\n" + req("cmd:ls\r\n");
  RunResult r = run([&](const Peer& p) { p.send(bytes); });
  EXPECT_EQ(r.answer, "done:a.jpg\r\n\r\nok:ls\r\n\r\n");
}

TEST_F(RequestLoop, HeaderLargerThanTheBufferEndsWithoutAnswer) {
  // 8 bytes for the command line, 16 for the token line, 2 for "x:", 4980 of filler and two line
  // ends of 2 make 5010 bytes.
  std::string big = req("cmd:ls\r\ntoken:a1b2c3d4\r\nx:" + std::string(4980, 'a') + "\r\n");
  ASSERT_GT(big.size(), 5000u);
  RunResult r = run([&](const Peer& p) { p.send(big); }, /*close_write=*/false);
  EXPECT_TRUE(r.ended_alone);
  EXPECT_EQ(r.answer, "");
  EXPECT_EQ(served_count(), 0u);
}

TEST_F(RequestLoop, HeaderFillingTheBufferExactlyIsServed) {
  std::string head = "cmd:ls\r\ntoken:a1b2c3d4\r\nx:";
  // The 4 taken off are the two line ends, so head, filler and ending add up to exactly
  // kBufferSize: the largest block that can be served.
  std::string block = head + std::string(proto::kBufferSize - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(block.size(), static_cast<size_t>(proto::kBufferSize));
  RunResult r = run([&](const Peer& p) { p.send(block); });
  EXPECT_EQ(r.answer, "ok:ls\r\n\r\n");
}

TEST_F(RequestLoop, MissingTokenEndsSilently) {
  // An unused address makes the trust check below meaningful: an earlier test could have left a
  // shared one trusted.
  ctx_.peer_ip = fresh_peer_address();
  testing::internal::CaptureStdout();
  RunResult r = run([](const Peer& p) { p.send(req("cmd:ls\r\nuser:u\r\n")); }, false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.ended_alone);
  EXPECT_EQ(r.answer, "");
  // A missing token prints nothing, whereas a wrong one prints an error line.
  EXPECT_EQ(out, "");
  EXPECT_EQ(served_count(), 0u);
  EXPECT_EQ(ctx_.verified, 0);
  EXPECT_FALSE(server_.context.peers().is_trusted(ctx_.peer_ip));
}

TEST_F(RequestLoop, WrongTokenEndsWithErrorLine) {
  ctx_.peer_ip = fresh_peer_address();
  testing::internal::CaptureStdout();
  RunResult r = run([](const Peer& p) { p.send(req("cmd:hasfile\r\ntoken: bad999\r\n")); }, false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.ended_alone);
  EXPECT_EQ(r.answer, "");
  EXPECT_NE(out.find("[ERROR] "), std::string::npos) << out;
  // The request had a space after the colon, yet the message shows the value without it, so
  // leading space is not part of the token.
  EXPECT_NE(out.find("#token is error bad999#"), std::string::npos) << out;
  EXPECT_EQ(served_count(), 0u);
  EXPECT_FALSE(server_.context.peers().is_trusted(ctx_.peer_ip));
}

TEST_F(RequestLoop, EmptyPairingTokenMatchesNothing) {
  // With no pairing token set, a plain comparison would accept the empty "token:" line sent here.
  ctx_.token[0] = '\0';
  testing::internal::CaptureStdout();
  RunResult r = run([](const Peer& p) { p.send(req("cmd:ls\r\ntoken:\r\n")); }, false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.answer, "");
  EXPECT_NE(out.find("token is error"), std::string::npos);
  EXPECT_EQ(served_count(), 0u);
}

TEST_F(RequestLoop, TokenIsCheckedOncePerConnection) {
  ctx_.peer_ip = fresh_peer_address();
  EXPECT_FALSE(server_.context.peers().is_trusted(ctx_.peer_ip));
  testing::internal::CaptureStdout();
  RunResult r = run([](const Peer& p) {
    // The second request carries a wrong token and is still served, because the first one set
    // verified for the rest of the connection.
    p.send(req("cmd:push\r\ntoken:a1b2c3d4\r\nuser:u\r\nfname:a.jpg\r\nlen:1\r\n") + "A" +
           req("cmd:ls\r\ntoken:wrong\r\n"));
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.answer, "done:a.jpg\r\n\r\nok:ls\r\n\r\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(ctx_.verified, 1);
  EXPECT_TRUE(server_.context.peers().is_trusted(ctx_.peer_ip));
}

TEST_F(RequestLoop, RequestsWithoutHandlerEndWithoutAnswer) {
  // Handlers are installed even for the answer names: the loop must not call them.
  const char* blocks[] = {
      "cmd:authr\r\ntoken:a1b2c3d4\r\n",
      "cmd:fir\r\ntoken:a1b2c3d4\r\n",
      "cmd:nosuch\r\ntoken:a1b2c3d4\r\n",
      "cmd:none\r\ntoken:a1b2c3d4\r\n",
      "cmd:GET\r\n",
      "cmd:LS\r\ntoken:a1b2c3d4\r\n",
      "user:u\r\ntoken:a1b2c3d4\r\n",
      "foo:bar\r\n",
  };
  for (const char* b : blocks) {
    SCOPED_TRACE(b);
    // A valid listing follows each refused block. An empty answer therefore shows that the loop
    // stopped there and did not skip ahead to the next request.
    RunResult r = run([&](const Peer& p) { p.send(req(b) + req("cmd:ls\r\ntoken:a1b2c3d4\r\n")); }, false);
    EXPECT_TRUE(r.ended_alone);
    EXPECT_EQ(r.answer, "");
  }
  EXPECT_EQ(served_count(), 0u);
}

// Only the whole names "." and ".." are refused, so "..a" passes. 127 characters are accepted and
// 128 are not.
TEST_F(RequestLoop, UserValueMustBeAValidName) {
  struct Case {
    std::string user;
    bool served;
  } cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string(128, 'x'), false},
      {std::string(127, 'x'), true},
      {"Zhang San", true},
      {"..a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // Records of earlier cases stay in g_served, so each case is measured against the count before
    // it.
    size_t before = served_count();
    RunResult r =
        run([&](const Peer& p) { p.send(req("cmd:ls\r\ntoken:a1b2c3d4\r\nuser:" + c.user + "\r\n")); }, false);
    EXPECT_TRUE(r.ended_alone);
    EXPECT_EQ(r.answer, c.served ? "ok:ls\r\n\r\n" : "");
    EXPECT_EQ(served_count(), before + (c.served ? 1 : 0));
    if (c.served) {
      EXPECT_EQ(served().back().user, c.user);
      EXPECT_EQ(served().back().user_dir, data_ + "/" + c.user);
    }
  }
}

TEST_F(RequestLoop, GetNeedsNoTokenAndCarriesItsTarget) {
  RunResult r = run([](const Peer& p) {
    p.send(
        req("GET /u1/private/Trip/a%20b%2Fc.jpg?thumb=1&x=%22y%22 HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n"));
  });
  EXPECT_EQ(r.answer, "ok:GET\r\n\r\n");
  std::vector<Served> s = served();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cmd, proto::Command::kGet);
  EXPECT_EQ(s[0].http_mode, 1);
  EXPECT_EQ(s[0].keep_alive, 1);
  // The escapes are decoded, %20 to a space and %2F to a slash, and the query is split off into
  // params. There the value sent as %22y%22 arrives as y, without its quotes.
  EXPECT_EQ(s[0].uri, "/u1/private/Trip/a b/c.jpg");
  EXPECT_EQ(s[0].params, (std::vector<std::pair<std::string, std::string>>{{"thumb", "1"}, {"x", "y"}}));
  EXPECT_EQ(ctx_.verified, 0);
}

TEST_F(RequestLoop, GetWithoutKeepAliveEndsAfterTheAnswer) {
  struct Case {
    const char* connection;
    int keep_alive;
  } cases[] = {{"", 0}, {"Connection: close\r\n", 0}, {"connection: KEEP-ALIVE, Upgrade\r\n", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_served.clear();
    }
    // Kept alive, both are served and the loop waits for more (the peer then
    // closes); otherwise the loop ends by itself after the first.
    RunResult r = run(
        [&](const Peer& p) {
          // The second GET has no Connection line, so its own keep_alive is 0: the setting comes
          // from each request and is not carried over.
          p.send(req(std::string("GET /a/b HTTP/1.1\r\n") + c.connection) + req("GET /a/c HTTP/1.1\r\n"));
        },
        /*close_write=*/c.keep_alive == 1);
    std::vector<Served> s = served();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].keep_alive, c.keep_alive);
    EXPECT_EQ(s[0].params.size(), 0u);
    if (c.keep_alive) {
      EXPECT_EQ(r.answer, "ok:GET\r\n\r\nok:GET\r\n\r\n");
      ASSERT_EQ(s.size(), 2u);
      EXPECT_EQ(s[1].uri, "/a/c");
      EXPECT_EQ(s[1].keep_alive, 0);
    } else {
      EXPECT_TRUE(r.ended_alone);
      EXPECT_EQ(r.answer, "ok:GET\r\n\r\n");
      EXPECT_EQ(s.size(), 1u);
    }
  }
}

TEST_F(RequestLoop, FailedGetAnswersNotFound) {
  g_get_result = -1;
  RunResult r = run([](const Peer& p) { p.send(req("GET /x HTTP/1.1\r\nConnection: keep-alive\r\n")); }, false);
  EXPECT_TRUE(r.ended_alone);
  // The first part is the handler's answer, sent before it returned -1; the 404 is what the loop
  // adds. Keep-alive does not hold the connection open after a failure.
  EXPECT_EQ(r.answer, "ok:GET\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n");
}

TEST_F(RequestLoop, GetTargetTooLongIsRefused) {
  // The slash and 255 letters make 256 characters, one more than the 255 that are served below.
  std::string target = "/" + std::string(255, 'p');
  RunResult r = run([&](const Peer& p) { p.send(req("GET " + target + " HTTP/1.1\r\n")); }, false);
  EXPECT_TRUE(r.ended_alone);
  EXPECT_EQ(r.answer, "");
  EXPECT_EQ(served_count(), 0u);
  std::string fits(255, 'p');
  r = run([&](const Peer& p) { p.send(req("GET " + fits + " HTTP/1.1\r\n")); }, false);
  EXPECT_EQ(r.answer, "ok:GET\r\n\r\n");
  ASSERT_EQ(served_count(), 1u);
  EXPECT_EQ(served()[0].uri, fits);
}

TEST_F(RequestLoop, AfterKeptAliveGetNextRequestStartsTheBuffer) {
  std::string get = req("GET /a/b.jpg HTTP/1.1\r\nConnection: keep-alive\r\n");
  RunResult r = run([&](const Peer& p) {
    p.send(get);
    // Waiting until the GET has been handled means the listing cannot have arrived in the same
    // read, so its offset of 0 shows that the buffer was rewound.
    ASSERT_TRUE(wait_until([] { return served_count() == 1; }));
    p.send(req("cmd:ls\r\ntoken:a1b2c3d4\r\n"));
  });
  EXPECT_EQ(r.answer, "ok:GET\r\n\r\nok:ls\r\n\r\n");
  std::vector<Served> s = served();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].first_key_offset, 0);
  EXPECT_EQ(s[1].cmd, proto::Command::kLs);
  EXPECT_EQ(s[1].first_key_offset, 0);
  EXPECT_EQ(s[1].http_mode, 1);  // never reset on the connection
}

TEST_F(RequestLoop, UnfinishedUploadIsDiscarded) {
  std::string user_dir = data_ + "/u";
  ASSERT_EQ(::mkdir(user_dir.c_str(), 0755), 0);
  { std::ofstream(user_dir + "/a.jpg") << "OLD"; }
  RunResult r = run([](const Peer& p) {
    // Announces 100 bytes and sends 10; the peer then closes its sending side, so the body can
    // never complete.
    p.send(req("cmd:push\r\ntoken:a1b2c3d4\r\nuser:u\r\nfname:a.jpg\r\nlen:100\r\n") + "0123456789");
  });
  EXPECT_EQ(r.answer, "");
  EXPECT_EQ(ctx_.fp, nullptr);
  std::string tmp;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    tmp = g_last_tmp;
  }
  // Without this check the ones below would also pass if the upload had never started.
  ASSERT_FALSE(tmp.empty());  // the upload had begun
  EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
  EXPECT_EQ(read_file(user_dir + "/a.jpg"), "OLD");
  EXPECT_TRUE(stray_upload_files(user_dir).empty());
  EXPECT_EQ(served_count(), 0u);
}

TEST(AbortUpload, RemovesOnlyTheTemporaryFile) {
  TempDir folder("tavri-loop");
  const std::string& dir = folder.path;
  ASSERT_FALSE(dir.empty());
  proto::Connection ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ASSERT_GE(base::bounded::copy(ctx.data_dir, dir.c_str()), 0);
  ASSERT_GE(base::bounded::format(ctx.path, sizeof ctx.path, "%s/raw.jpg", dir.c_str()), 0);
  ASSERT_GE(base::bounded::format(ctx.tmp_path, sizeof ctx.tmp_path, "%s/.upload-XXXXXX", dir.c_str()), 0);
  { std::ofstream(ctx.path) << "complete"; }
  int fd = ::mkostemp(ctx.tmp_path, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ctx.fp = ::fdopen(fd, "wb");
  ASSERT_NE(ctx.fp, nullptr);
  // Copied first, because discard_upload empties ctx.tmp_path and the name is needed to check that
  // the file is gone.
  std::string tmp = ctx.tmp_path;
  proto::discard_upload(&ctx);
  EXPECT_EQ(ctx.fp, nullptr);
  EXPECT_STREQ(ctx.tmp_path, "");
  EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
  EXPECT_EQ(read_file(ctx.path), "complete");
  proto::discard_upload(&ctx);  // nothing open: harmless
  EXPECT_EQ(read_file(ctx.path), "complete");
}

TEST(SendData, SendsEverythingInPieces) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string bytes;
  // Since 7 and 256 share no factor, the pattern runs through all 256 byte values, zero included.
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
  std::string got;
  // The reader has to run alongside: 100000 bytes may not fit the socket's buffer, and the sender
  // would then wait for someone to drain it.
  std::thread reader([&] {
    char chunk[8192];
    for (;;) {
      ssize_t n = ::recv(sv[1], chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(proto::send_data(sv[0], bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  ::shutdown(sv[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(got, bytes);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(SendData, FailuresAnswerMinusOneWithADebugLine) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  testing::internal::CaptureStderr();
  // A length of 0 counts as a failure too, although the peer is still connected.
  EXPECT_EQ(proto::send_data(sv[0], "x", 0), -1);
  ::close(sv[1]);
  EXPECT_EQ(proto::send_data(sv[0], "abc", 3), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("send_data error " + std::to_string(sv[0]) + " " + std::strerror(EPIPE)), std::string::npos)
      << err;
  ::close(sv[0]);
}

TEST(UpdateDir, UserFolderFollowsTheUser) {
  proto::Connection ctx;
  std::memset(&ctx, 0, sizeof ctx);
  proto::set_data_folder(&ctx, "/r/kelpbox_data");
  EXPECT_STREQ(ctx.data_dir, "/r/kelpbox_data");
  EXPECT_STREQ(ctx.user_dir, "/r/kelpbox_data");
  ASSERT_GE(base::bounded::copy(ctx.user, "u1"), 0);
  // Passes the connection's own data_dir as the source, so the function must cope with source and
  // destination being the same buffer.
  proto::set_data_folder(&ctx, ctx.data_dir);
  EXPECT_STREQ(ctx.user_dir, "/r/kelpbox_data/u1");
  std::string root511(511, 'r');
  // 511 characters are kept whole, but the user "u1" is still set and the longer user path does
  // not fit. With 512 characters neither path fits and both become empty.
  proto::set_data_folder(&ctx, root511.c_str());
  EXPECT_EQ(std::string(ctx.data_dir), root511);
  EXPECT_STREQ(ctx.user_dir, "");  // root/u1 does not fit: empty, never cut
  std::string root512(512, 'r');
  proto::set_data_folder(&ctx, root512.c_str());
  EXPECT_STREQ(ctx.data_dir, "");
  EXPECT_STREQ(ctx.user_dir, "");
}

TEST(PeerTrust, RemembersTrustedAddressesAndForgetsThem) {
  proto::PeerTrust trust;
  uint32_t a = fresh_peer_address();
  uint32_t b = fresh_peer_address();
  uint32_t c = fresh_peer_address();
  EXPECT_FALSE(trust.is_trusted(a));
  trust.trust(a);
  EXPECT_TRUE(trust.is_trusted(a));
  EXPECT_FALSE(trust.is_trusted(b));
  // Address 0 is ignored even when trusted explicitly, so a connection whose peer_ip was left at
  // zero gains nothing.
  trust.trust(0);
  EXPECT_FALSE(trust.is_trusted(0));

  proto::ReadScope phone{};
  phone.phone = 7;
  ASSERT_GE(base::bounded::copy(phone.user, "ann"), 0);
  trust.trust_scope(b, phone);
  trust.trust_scope(c, phone);
  proto::ReadScope got{};
  ASSERT_TRUE(trust.scope(b, &got));
  EXPECT_EQ(got.phone, 7u);
  EXPECT_STREQ(got.user, "ann");
  EXPECT_FALSE(got.everything);
  // Drops both addresses that were trusted for phone 7. The first address was trusted without a
  // scope and stays until forget_all.
  trust.forget_phone(7);
  EXPECT_FALSE(trust.is_trusted(b));
  EXPECT_FALSE(trust.is_trusted(c));
  EXPECT_TRUE(trust.is_trusted(a));
  trust.forget_all();
  EXPECT_FALSE(trust.is_trusted(a));
}

}  // namespace
