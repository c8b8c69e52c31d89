// Server::Listen when the port cannot be bound for a reason other than "in
// use": it answers -1 and keeps no socket open, and a later Listen works.
//
// The refusal is made real by dropping CAP_NET_BIND_SERVICE from the effective
// set of one thread (capabilities are per thread on Linux) and binding a port
// below the unprivileged start there; the test skips itself where that does
// not make bind fail.

#include <dirent.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "host/session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"

using namespace tavri;

namespace {

// Open socket descriptors of this process.
int socket_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent* e = ::readdir(d)) {
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    struct stat st;
    if (::stat(link.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ++n;
  }
  ::closedir(d);
  return n;
}

// Drops CAP_NET_BIND_SERVICE from the calling thread's effective set only.
bool drop_bind_capability() {
  __user_cap_header_struct header{};
  __user_cap_data_struct data[2] = {};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_NET_BIND_SERVICE);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// errno of a plain bind to `port` on all addresses, 0 when it succeeded.
int bind_errno(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

TEST(ServerListen, RefusedBindClosesTheSocketAndALaterListenWorks) {
  TempDir d("tavri-listen");
  ASSERT_FALSE(d.path.empty());
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (d.path + "/data").c_str(), 1), 0);
  ASSERT_EQ(::setenv("HOME", d.path.c_str(), 1), 0);
  QCoreApplication::setApplicationName("tavri-assistant");
  host::Session session;
  host::Session* server = &session;

  int unprivileged_start = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivileged_start;
  if (unprivileged_start <= 1) GTEST_SKIP() << "every port may be bound without privilege here";
  const int port = 1;

  int probe = -1, result = 0, before = 0, after = 0;
  std::thread unprivileged([&] {
    if (!drop_bind_capability()) return;
    probe = bind_errno(port);
    if (probe != EACCES) return;
    before = socket_count();
    result = server->listener().listen(port);
    after = socket_count();
  });
  unprivileged.join();
  if (probe != EACCES) GTEST_SKIP() << "bind below " << unprivileged_start << " is not refused here (" << probe << ")";

  EXPECT_EQ(result, -1);
  EXPECT_GE(before, 0);
  EXPECT_EQ(after, before) << "the refused listening socket was left open";

  const int ok_port = TServer::FreePort();
  ASSERT_GT(ok_port, 0);
  before = socket_count();
  EXPECT_EQ(server->listener().listen(ok_port), 0);
  EXPECT_EQ(socket_count(), before + 1);
  EXPECT_EQ(bind_errno(ok_port), EADDRINUSE) << "the later Listen does not listen";
}

}  // namespace
