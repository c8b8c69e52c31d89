// The body mover (splice_body) on its own, and the upload request over
// real loopback TCP connections, with splice and with the read-and-write path
// it falls back to.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded_copy.h"
#include "base/fs.h"
#include "base/owners.h"
#include "protocol/command_table.h"
#include "protocol/commands.h"
#include "protocol/connection.h"
#include "protocol/upload_body.h"
#include "store/album_index.h"
#include "tests/support/loop_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/upload_fixtures.h"

using namespace tavri;

namespace fs = std::filesystem;

namespace {

// Checks that an upload's body bytes reach the stored file intact and that neither too many nor
// too few are taken from the socket. The first group calls splice_body directly on connected
// socket pairs, an eventfd and files opened in different modes, then compares the result code, the
// counters in UploadBodyMove and the bytes left unread. The second group sends whole push requests
// to a request loop running on its own thread, or in a child process for the failed write, then
// looks at the album folder, the finished events and the index. Each test in that group runs once
// with splice_bodies on and once with it off, and must give the same outcome.
constexpr char kToken[] = "b0d1e5aa";

const char* link_name(LoopLink l) { return l == LoopLink::kTcp ? "tcp" : "unix"; }

// Everything the socket delivers until its end (bounded wait).
std::string read_to_end(int fd) { return loop_read_to_close(fd, kLoopPeerWaitSeconds); }

// Exactly `n` bytes from the socket, or fewer when it ends first.
std::string read_exact(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // Each wait is limited to ten seconds; a timeout or poll error returns the short string, so
    // the caller's comparison fails instead of the test hanging.
    if (poll(&p, 1, 10000) <= 0) break;
    // The buffer is only as large as what is still missing, so recv cannot take a byte past n, and
    // whatever follows stays in the socket for a later read_to_end.
    std::string tmp(n - out.size(), '\0');
    ssize_t got = recv(fd, &tmp[0], tmp.size(), 0);
    if (got <= 0) break;
    out.append(tmp.data(), static_cast<size_t>(got));
  }
  return out;
}

// ---- The mover on its own ----

class UploadBodySplice : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path.empty()); }
  // The mode matters only when flags contain O_CREAT. A failed open gives back an invalid
  // descriptor rather than a test failure.
  base::UniqueFd open_file(const char* name, int flags) const {
    return base::UniqueFd(open((tmp_.path + "/" + name).c_str(), flags | O_CLOEXEC, 0600));
  }
  std::string file_path(const char* name) const { return tmp_.path + "/" + name; }
  TempDir tmp_{"tavri-body"};
};

TEST_F(UploadBodySplice, MovesExactlyTheCountAndLeavesWhatFollows) {
  const std::string next = "cmd:push\r\nfname:next.jpg\r\nlen:3\r\n\r\nabc";
  // Sizes around likely boundaries: a single byte, one below a 4096-byte page, one above 64 KiB
  // (the usual Linux pipe capacity), and 3145735 bytes, which need many rounds and end on an odd
  // remainder.
  const size_t sizes[] = {1, 4095, 65537, 3 * 1024 * 1024 + 7};
  for (LoopLink link : {LoopLink::kTcp, LoopLink::kUnix}) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(link_name(link)) + " " + std::to_string(size));
      base::UniqueFd phone, server;
      ASSERT_TRUE(loop_connected_pair(link, &phone, &server));
      const std::string body = body_pattern(size, static_cast<unsigned>(size));
      // Sending needs its own thread: the largest body can exceed what the socket buffers hold, so
      // a send from the test thread could block before splice_body starts reading.
      std::thread sender([&] {
        loop_send_all(phone.get(), body + next);
        // Ending the sending side gives read_to_end its end of stream; otherwise it would wait
        // until its time limit.
        shutdown(phone.get(), SHUT_WR);
      });
      base::UniqueFd file = open_file("out.bin", O_WRONLY | O_CREAT | O_TRUNC);
      ASSERT_TRUE(file.valid());
      proto::UploadBodyMove m;
      proto::UploadBodyResult r = proto::splice_body(server.get(), file.get(), static_cast<int64_t>(size), &m);
      std::string rest = read_to_end(server.get());
      sender.join();
      EXPECT_EQ(r, proto::UploadBodyResult::kDone);
      EXPECT_EQ(m.moved, static_cast<int64_t>(size));
      EXPECT_EQ(m.err, 0);
      EXPECT_EQ(rest, next) << "the bytes after the body were taken";
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(read_file(file_path("out.bin")) == body) << "content differs";
    }
  }
}

TEST_F(UploadBodySplice, PeerGoneBeforeTheCountKeepsWhatArrived) {
  struct Case {
    const char* what;
    bool reset;
  };
  for (const Case& k : {Case{"closed", false}, Case{"reset", true}}) {
    for (LoopLink link : {LoopLink::kTcp, LoopLink::kUnix}) {
      // A zero linger time forces a reset only on TCP, so the Unix pair has just the "closed"
      // case.
      if (k.reset && link == LoopLink::kUnix) continue;
      SCOPED_TRACE(std::string(link_name(link)) + " " + k.what);
      base::UniqueFd phone, server;
      ASSERT_TRUE(loop_connected_pair(link, &phone, &server));
      const std::string part = body_pattern(100000, 9);
      ASSERT_TRUE(loop_send_all(phone.get(), part));
      base::UniqueFd file = open_file("part.bin", O_WRONLY | O_CREAT | O_TRUNC);
      ASSERT_TRUE(file.valid());
      proto::UploadBodyMove m;
      // The mover asks for 200000 bytes while only 100000 were sent, so it blocks until the peer
      // goes away and has to run beside the test thread.
      std::thread mover([&] {
        EXPECT_EQ(proto::splice_body(server.get(), file.get(), 200000, &m), proto::UploadBodyResult::kPeerGone);
      });
      // Let the mover take what was sent before the phone goes away.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      struct stat st {};
      // The file's size shows how far the mover has got. All 100000 bytes must be stored before
      // the reset, because a reset can discard received data that nobody has read yet, and m.moved
      // would then fall short.
      while ((fstat(file.get(), &st) != 0 || st.st_size < 100000) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (k.reset) {
        // Linger on with a time of zero makes close send a TCP reset instead of an orderly end.
        linger hard{1, 0};
        setsockopt(phone.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      phone.reset();
      // The mover thread writes m, so its fields may be read only after the join.
      mover.join();
      EXPECT_EQ(m.moved, 100000);
      // Both endings give kPeerGone; err tells them apart, with 0 for an orderly close and
      // ECONNRESET for a reset.
      EXPECT_EQ(m.err, k.reset ? ECONNRESET : 0);
      EXPECT_TRUE(read_file(file_path("part.bin")) == part);
    }
  }
}

TEST_F(UploadBodySplice, FileThatRefusesBytesIsAWriteFailure) {
  // Creates the file and closes it at once, because the read-only open that follows has no
  // O_CREAT.
  ASSERT_TRUE(open_file("ro.bin", O_WRONLY | O_CREAT).valid());
  base::UniqueFd file = open_file("ro.bin", O_RDONLY);
  ASSERT_TRUE(file.valid());
  base::UniqueFd phone, server;
  ASSERT_TRUE(loop_connected_pair(LoopLink::kTcp, &phone, &server));
  ASSERT_TRUE(loop_send_all(phone.get(), body_pattern(5000, 3)));
  proto::UploadBodyMove m;
  EXPECT_EQ(proto::splice_body(server.get(), file.get(), 5000, &m), proto::UploadBodyResult::kWriteFailed);
  EXPECT_EQ(m.moved, 0);
  // Writing to a descriptor opened read-only fails with EBADF.
  EXPECT_EQ(m.err, EBADF);
  // The bytes had already left the socket when the file refused them: moved stays 0 while piece
  // holds the 5000 that could not be stored.
  EXPECT_EQ(m.piece, 5000);
}

TEST_F(UploadBodySplice, UnsupportedLeavesTheRestInTheSocket) {
  const std::string body = body_pattern(300000, 5);
  const std::string next = "cmd:push\r\n\r\n";
  struct Case {
    const char* what;
    int file_flags;
    int64_t count;
  };
  const Case cases[] = {
      // A file opened for appending takes no splice: what already went into
      // the pipe is copied, the rest stays in the socket.
      {"file takes no splice", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 300000},
      {"nothing to move", O_WRONLY | O_CREAT | O_TRUNC, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    base::UniqueFd phone, server;
    ASSERT_TRUE(loop_connected_pair(LoopLink::kTcp, &phone, &server));
    std::thread sender([&] {
      loop_send_all(phone.get(), body + next);
      shutdown(phone.get(), SHUT_WR);
    });
    base::UniqueFd file = open_file("out.bin", k.file_flags);
    ASSERT_TRUE(file.valid());
    proto::UploadBodyMove m;
    proto::UploadBodyResult r = proto::splice_body(server.get(), file.get(), k.count, &m);
    // A count of zero is done at once, whatever the file supports.
    EXPECT_EQ(r, k.count == 0 ? proto::UploadBodyResult::kDone : proto::UploadBodyResult::kUnsupported);
    if (k.count > 0) {
      EXPECT_GT(m.moved, 0) << "the bytes in the pipe were dropped";
    } else {
      EXPECT_EQ(m.moved, 0);
    }
    std::string stored = read_file(file_path("out.bin"));
    EXPECT_EQ(static_cast<int64_t>(stored.size()), m.moved);
    // Stored and unread bytes must join without a gap. If 65536 bytes were moved, for example, the
    // other 234464 must still come from the socket in order. With a count of 0 this reads nothing.
    std::string rest = read_exact(server.get(), static_cast<size_t>(k.count - m.moved));
    EXPECT_TRUE(stored + rest == body.substr(0, static_cast<size_t>(k.count))) << "bytes lost or reordered";
    // For the zero count the whole body is still unread here, followed by the next header; for the
    // other case only the header remains.
    EXPECT_EQ(read_to_end(server.get()), body.substr(static_cast<size_t>(k.count)) + next);
    sender.join();
  }
}

TEST_F(UploadBodySplice, SourceWithoutSpliceIsUnsupportedAndUntouched) {
  // Reading an eventfd returns its counter as eight bytes and sets it back to zero, so finding 7
  // afterwards proves that the attempt consumed nothing.
  base::UniqueFd ev(eventfd(7, EFD_CLOEXEC));
  ASSERT_TRUE(ev.valid());
  base::UniqueFd file = open_file("ev.bin", O_WRONLY | O_CREAT | O_TRUNC);
  proto::UploadBodyMove m;
  EXPECT_EQ(proto::splice_body(ev.get(), file.get(), 8, &m), proto::UploadBodyResult::kUnsupported);
  EXPECT_EQ(m.moved, 0);
  uint64_t value = 0;
  ASSERT_EQ(read(ev.get(), &value, sizeof value), static_cast<ssize_t>(sizeof value));
  EXPECT_EQ(value, 7u);
}

// ---- The upload request over loopback TCP ----

std::string push_block(const std::string& fname, size_t len, bool first) {
  std::string b = "cmd:push\r\n";
  // Only a connection's first request carries the token and user; later ones on the same
  // connection are still stored under ann.
  if (first) b += std::string("token:") + kToken + "\r\nuser:ann\r\n";
  return b + "access:private\r\ndir:Trip\r\nfname:" + fname + "\r\nlen:" + std::to_string(len) + "\r\n\r\n";
}

// The request loop on its own thread, on the server end of a loopback TCP
// connection.
class TcpConn : public LoopPeer {
 public:
  // The callback holds data by reference, so the string must live until LoopPeer has run it; the
  // tests pass a fixture member.
  TcpConn(TestServer& server, const std::string& data)
      : LoopPeer(
            server.context, [&data](proto::Connection* ctx) { upload_context(ctx, kToken, data); }, LoopLink::kTcp) {}
};

class UploadOverTcp : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    proto::ServerOptions o;
    o.splice_bodies = splice_on();
    // Built here rather than as a plain member because its options depend on the test parameter.
    server_ = std::make_unique<TestServer>(o);
    ASSERT_FALSE(tmp_.path.empty());
    data_ = tmp_.path + "/kelpbox_data";
    album_ = data_ + "/ann/private/Trip";
    // The list of finished uploads is not part of the fixture, so leftovers from an earlier test
    // are dropped before this one counts its own.
    upload_take_finished();
  }
  bool splice_on() const { return GetParam(); }

  store::FileRecord* index_record(const char* name) {
    // The leading :: is required: inside the class the plain name finds this one-argument member
    // and hides the helper.
    return ::index_record(server_->index, "ann", "private", "Trip", name);
  }

  TempDir tmp_{"tavri-body"};
  std::string data_;
  std::string album_;
  std::unique_ptr<TestServer> server_;
};

TEST_P(UploadOverTcp, LargeBodyWithTheNextHeaderInTheSameSend) {
  const std::string big = body_pattern(24 * 1024 * 1024 + 3, 11);
  const std::string small = body_pattern(5000, 12);
  {
    TcpConn c(*server_, data_);
    ASSERT_TRUE(c.ok());
    // Holds back the last 100 body bytes, so that the end of the body and the following header can
    // arrive together.
    ASSERT_TRUE(c.send(push_block("big.mov", big.size(), true) + big.substr(0, big.size() - 100)));
    // The last body bytes, the next two requests and the second body in one send.
    ASSERT_TRUE(c.send(big.substr(big.size() - 100) + push_block("small.jpg", small.size(), false) + small +
                       push_block("empty.txt", 0, false)));
    c.finish();
  }
  EXPECT_TRUE(read_file(album_ + "/raw/big.mov") == big) << "big body differs";
  EXPECT_TRUE(read_file(album_ + "/raw/small.jpg") == small) << "small body differs";
  EXPECT_TRUE(fs::exists(album_ + "/raw/empty.txt"));
  EXPECT_TRUE(upload_temps(album_).empty());
  auto events = upload_take_finished();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second, album_ + "/raw/big.mov");
  EXPECT_EQ(events[1].second, album_ + "/raw/small.jpg");
  store::FileRecord* rec = index_record("big.mov");
  ASSERT_NE(rec, nullptr);
  // The record's size is read under the record's own lock.
  std::lock_guard<std::mutex> g(rec->lock);
  EXPECT_EQ(rec->size, big.size());
}

TEST_P(UploadOverTcp, PeerGoneMidBodyLeavesTheOlderFileAndNoTemporary) {
  const std::string old = "the complete older file";
  {
    TcpConn c(*server_, data_);
    ASSERT_TRUE(c.send(push_block("keep.jpg", old.size(), true) + old));
  }
  // Takes the older file's event, so the empty check at the end covers just the four broken
  // uploads.
  ASSERT_EQ(upload_take_finished().size(), 1u);

  const std::string body = body_pattern(8 * 1024 * 1024, 13);
  const size_t sent = 3 * 1024 * 1024;
  for (const char* name : {"keep.jpg", "fresh.jpg"}) {
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::string(name) + (reset ? " reset" : " closed"));
      TcpConn c(*server_, data_);
      ASSERT_TRUE(c.send(push_block(name, body.size(), true) + body.substr(0, sent)));
      // Wait until the server holds everything sent in its temporary file.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::vector<std::string> temps;
      while (std::chrono::steady_clock::now() < until) {
        temps = upload_temps(album_);
        std::error_code ec;
        // On an error file_size returns the largest possible value, which never equals sent, so a
        // temporary that vanishes between the two calls simply causes another round.
        if (temps.size() == 1 && fs::file_size(temps[0], ec) == sent) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(temps.size(), 1u);
      c.drop(reset);
      // Nothing waits here, so the check relies on the server having cleaned up by the time drop
      // returns.
      EXPECT_TRUE(upload_temps(album_).empty());
      EXPECT_EQ(read_file(album_ + "/raw/keep.jpg"), old);
      EXPECT_FALSE(fs::exists(album_ + "/raw/fresh.jpg"));
    }
  }
  EXPECT_TRUE(upload_take_finished().empty());
  store::FileRecord* rec = index_record("keep.jpg");
  ASSERT_NE(rec, nullptr);
  {
    std::lock_guard<std::mutex> g(rec->lock);
    EXPECT_EQ(rec->size, old.size());
  }
  EXPECT_EQ(index_record("fresh.jpg"), nullptr);
}

// The loop runs in a child whose file size limit makes the body's write fail;
// the child's exit code tells what its index and events saw.
TEST_P(UploadOverTcp, FailedWriteStoresNothing) {
  const std::string log_path = tmp_.path + "/child.log";
  const std::string body = body_pattern(2 * 1024 * 1024, 14);
  base::UniqueFd phone, server;
  ASSERT_TRUE(loop_connected_pair(LoopLink::kTcp, &phone, &server));
  pid_t pid = upload_child_with_small_files(server_->context, server.get(), phone.get(), kToken, data_, log_path, "ann",
                                            "private", "Trip", "toolarge.jpg");
  ASSERT_GE(pid, 0);
  // The child keeps its own copy of this end. With the parent's copy closed, the connection ends
  // when the child exits, and the send below fails instead of blocking on a full buffer.
  server.reset();
  loop_send_all(phone.get(), push_block("toolarge.jpg", body.size(), true) + body);  // the child may close early
  shutdown(phone.get(), SHUT_WR);
  int status = 0;
  ASSERT_TRUE(wait_child(pid, 20, &status)) << "the child did not end";
  // Also fails if a signal killed the child, as SIGXFSZ does by default when a write passes the
  // file size limit.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 11) GTEST_SKIP() << "cannot lower the file size limit";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: event raised, 2: file indexed";
  EXPECT_FALSE(fs::exists(album_ + "/raw/toolarge.jpg"));
  EXPECT_TRUE(upload_temps(album_).empty());
  std::string log = read_file(log_path);
  // EFBIG in the log proves that the write failed because of the size limit, not for some
  // unrelated reason that would also leave no file.
  EXPECT_NE(log.find("write " + album_ + "/raw/toolarge.jpg error " + std::to_string(EFBIG)), std::string::npos) << log;
}

// Bool() supplies false and true, giving test names such as
// BodyPath/UploadOverTcp.FailedWriteStoresNothing/Splice.
INSTANTIATE_TEST_SUITE_P(BodyPath, UploadOverTcp, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Splice" : "ReadWrite"; });

}  // namespace
