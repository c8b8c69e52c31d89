// The download body over loopback TCP, by sendfile and by the read-and-send
// path it falls back to: a peer that stops reading fails the body once no
// byte has moved for the body limit, and a peer that reads slowly but
// steadily gets every byte although the whole transfer takes many times that
// limit.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "base/owners.h"
#include "protocol/commands.h"
#include "tests/support/loop_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upload_fixtures.h"

using namespace tavri;

namespace {

constexpr int kBodyMs = 400;

class DownloadBody : public ::testing::Test {
 protected:
  // A file of `size` pattern bytes, open for reading.
  base::UniqueFd make_file(size_t size) {
    if (dir_.path.empty()) return base::UniqueFd();
    std::string path = dir_.path + "/body.bin";
    if (!write_file(path, body_pattern(size, 9))) return base::UniqueFd();
    return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  // A loopback pair whose sender has a small buffer, so that it waits on the
  // reader soon.
  bool make_pair(base::UniqueFd* phone, base::UniqueFd* server) {
    if (!loop_connected_pair(LoopLink::kTcp, phone, server)) return false;
    int small = 256 * 1024;
    return setsockopt(server->get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
  }

  TempDir dir_{"tavri-download-body"};
};

struct Path {
  const char* name;
  int64_t (*send)(int sock, int fd, int64_t size, int stall_ms);
};

const Path kPaths[] = {
    {"sendfile", proto::send_file_body},
    {"read and send", proto::send_file_by_copy},
};

TEST_F(DownloadBody, APeerThatStopsReadingFailsTheBody) {
  const size_t size = 32u << 20;
  for (const Path& p : kPaths) {
    SCOPED_TRACE(p.name);
    base::UniqueFd file = make_file(size);
    ASSERT_TRUE(file.valid());
    base::UniqueFd phone, server;
    ASSERT_TRUE(make_pair(&phone, &server));
    std::future<int64_t> sent =
        std::async(std::launch::async, [&] { return p.send(server.get(), file.get(), size, kBodyMs); });
    // The phone reads nothing; the bound only keeps a broken send from hanging the test.
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    int64_t n = sent.get();
    EXPECT_GE(n, 0);
    EXPECT_LT(n, static_cast<int64_t>(size));
    // What was sent arrives unchanged.
    server.reset();
    std::string got = loop_read_to_close(phone.get(), kLoopPeerWaitSeconds);
    EXPECT_EQ(static_cast<int64_t>(got.size()), n);
    EXPECT_EQ(got, body_pattern(size, 9).substr(0, got.size()));
  }
}

TEST_F(DownloadBody, ASlowButSteadyReaderGetsEveryByte) {
  const size_t size = 24u << 20;
  for (const Path& p : kPaths) {
    SCOPED_TRACE(p.name);
    base::UniqueFd file = make_file(size);
    ASSERT_TRUE(file.valid());
    base::UniqueFd phone, server;
    ASSERT_TRUE(make_pair(&phone, &server));
    std::future<int64_t> sent =
        std::async(std::launch::async, [&] { return p.send(server.get(), file.get(), size, kBodyMs); });
    // 1 MiB every 100 ms: some 2 s in all, several times the body limit, but
    // never a stall of it.
    std::string got;
    while (got.size() < size) {
      size_t want = std::min<size_t>(1024 * 1024, size - got.size());
      std::string part = loop_read_to_close(phone.get(), 10, nullptr, want);
      if (part.empty()) break;
      got += part;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(sent.get(), static_cast<int64_t>(size));
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == body_pattern(size, 9));
  }
}

}  // namespace
