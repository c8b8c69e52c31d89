#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/net.h"
#include "base/thread.h"

using namespace tavri;

namespace {

constexpr int kSkipStatus = 77;

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) fd[0] = fd[1] = -1;
  }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
};

uint32_t packed(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

// Waits (bounded) until `pred` holds.
bool wait_for(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `child` in a forked process and answers its exit status (or -1 when it
// did not exit normally).
int run_in_child(const std::function<int()>& child) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ParseIpv4, Table) {
  struct Case {
    const char* text;
    uint32_t expected;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"localhost", 0},
      {"example.com", 0},
      {"1.2.3", 0},
      {"1.2.3.4.5", 0},
      {"1.2.3.256", 0},
      {" 1.2.3.4", 0},
      {"1.2.3.4 ", 0},
      {"0x7f.0.0.1", 0},
      {"1.2.3.4", packed(1, 2, 3, 4)},
      {"192.168.1.20", packed(192, 168, 1, 20)},
      {"127.0.0.1", packed(127, 0, 0, 1)},
      {"255.255.255.255", packed(255, 255, 255, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(base::net::parse_ipv4(c.text), c.expected);
  }
}

TEST(FormatIpv4, RoundTripAndSmallBuffer) {
  char out[16];
  for (const char* text : {"1.2.3.4", "192.168.1.20", "255.255.255.255", "10.0.0.1"}) {
    ASSERT_EQ(base::net::format_ipv4(base::net::parse_ipv4(text), out, sizeof out), 0);
    EXPECT_STREQ(out, text);
  }
  char tiny[8];
  EXPECT_EQ(base::net::format_ipv4(base::net::parse_ipv4("192.168.100.200"), tiny, sizeof tiny), -1);
  EXPECT_EQ(base::net::format_ipv4(1, nullptr, 16), -1);
}

// Bounded by the precise real-time clock read before and after: time() reads
// the kernel's coarse clock, which may lag the precise one by a tick, so it
// cannot bound a precise reading.
TEST(WallClock, MillisecondsSinceEpoch) {
  auto now_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  int64_t before = now_ms();
  int64_t ms = base::clock::wall_ms();
  int64_t after = now_ms();
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

void* record_self(void* arg) {
  *static_cast<base::thread::Id*>(arg) = base::thread::self();
  return nullptr;
}

void* mark_done(void* arg) {
  static_cast<std::atomic<bool>*>(arg)->store(true);
  return nullptr;
}

TEST(Thread, CreateSelfDetach) {
  base::thread::Id handle;
  base::thread::Id seen;
  ASSERT_EQ(base::thread::start(&handle, record_self, &seen), 0);
  ASSERT_EQ(pthread_join(handle, nullptr), 0);
  EXPECT_TRUE(pthread_equal(handle, seen));
  EXPECT_FALSE(pthread_equal(handle, base::thread::self()));

  std::atomic<bool> done{false};
  base::thread::Id detached;
  ASSERT_EQ(base::thread::start(&detached, mark_done, &done), 0);
  EXPECT_EQ(base::thread::detach(detached), 0);
  EXPECT_TRUE(wait_for([&] { return done.load(); }));
}

TEST(Thread, RefusedCreationAnswersMinusOne) {
  // At the per-user process limit the kernel refuses clone(). Root is exempt,
  // so a root test drops to an unprivileged user in the child first.
  int status = run_in_child([] {
    struct rlimit one = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) return kSkipStatus;
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return kSkipStatus;
    base::thread::Id t;
    int rc = base::thread::start(&t, mark_done, nullptr);
    if (rc == 0) {
      pthread_join(t, nullptr);
      return 1;
    }
    return rc == -1 ? 0 : 2;
  });
  if (status == kSkipStatus) GTEST_SKIP() << "cannot lower the process limit here";
  EXPECT_EQ(status, 0) << "1: the thread was created anyway, 2: answer other than -1";
}

TEST(Socket, SendRecvAndPeerClose) {
  signal(SIGPIPE, SIG_DFL);
  SocketPair sp;
  ASSERT_GE(sp.fd[0], 0);
  EXPECT_EQ(base::net::send_some(sp.fd[0], "hello", 5), 5);
  char buf[16] = {0};
  EXPECT_EQ(base::net::recv_some(sp.fd[1], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");

  sp.close_end(0);
  EXPECT_EQ(base::net::recv_some(sp.fd[1], buf, sizeof buf), 0) << "a closed peer reads as 0";

  // Sending towards the gone peer fails; with SIGPIPE at its default action the
  // process would end here if the signal were raised.
  errno = 0;
  EXPECT_LT(base::net::send_some(sp.fd[1], "x", 1), 0);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_LT(base::net::send_some(sp.fd[1], "x", 1), 0);

  EXPECT_LT(base::net::recv_some(-1, buf, sizeof buf), 0);
  EXPECT_LT(base::net::send_some(-1, "x", 1), 0);
  EXPECT_EQ(base::net::recv_some(sp.fd[1], buf, -1), -1);
  EXPECT_EQ(base::net::send_some(sp.fd[1], buf, -1), -1);
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// Installs a no-op handler for SIGUSR1 without SA_RESTART, so a blocked
// receive or send returns EINTR unless the caller repeats it.
struct NoRestartHandler {
  struct sigaction old;
  NoRestartHandler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_signal;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
  }
  ~NoRestartHandler() { sigaction(SIGUSR1, &old, nullptr); }
};

// The system call a thread is blocked in, from /proc; -1 when it is running
// or the file cannot be read.
long blocked_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return -1;
  return nr;
}

struct InterruptResult {
  long result = 0;
  int error = 0;
  bool setup_ok = false;
};

// Runs `op` in a thread, waits until it blocks in system call `nr`, interrupts
// it with SIGUSR1, then (once the thread either ended or blocked again) calls
// `release` and joins.
InterruptResult interrupt_blocked(const std::function<long()>& op, long nr, const std::function<void()>& release) {
  NoRestartHandler handler;
  InterruptResult r;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    r.result = op();
    r.error = errno;
    done.store(true);
  });
  bool blocked = wait_for([&] { return tid.load() != 0 && blocked_syscall(tid.load()) == nr; });
  if (blocked) {
    int before = g_signals.load();
    pthread_kill(worker.native_handle(), SIGUSR1);
    r.setup_ok = wait_for([&] { return g_signals.load() > before; }) &&
                 wait_for([&] { return done.load() || blocked_syscall(tid.load()) == nr; });
  }
  release();
  worker.join();
  return r;
}

TEST(Socket, RecvIsRepeatedAfterSignal) {
  SocketPair sp;
  ASSERT_GE(sp.fd[0], 0);
  char buf[16];

  // Control: the bare system call does return EINTR in this setting.
  InterruptResult bare =
      interrupt_blocked([&] { return static_cast<long>(::recv(sp.fd[0], buf, sizeof buf, 0)); }, SYS_recvfrom, [] {});
  if (!bare.setup_ok) GTEST_SKIP() << "cannot observe a blocked system call through /proc";
  ASSERT_EQ(bare.result, -1);
  ASSERT_EQ(bare.error, EINTR);

  std::memset(buf, 0, sizeof buf);
  InterruptResult r =
      interrupt_blocked([&] { return static_cast<long>(base::net::recv_some(sp.fd[0], buf, sizeof buf)); },
                        SYS_recvfrom, [&] { ASSERT_EQ(::send(sp.fd[1], "after", 5, 0), 5); });
  EXPECT_TRUE(r.setup_ok);
  EXPECT_EQ(r.result, 5);
  EXPECT_STREQ(buf, "after");
}

TEST(Socket, SendIsRepeatedAfterSignal) {
  SocketPair sp;
  ASSERT_GE(sp.fd[0], 0);
  int small = 4096;
  setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  char chunk[1024];
  std::memset(chunk, 'f', sizeof chunk);
  auto fill = [&] {
    while (::send(sp.fd[0], chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    while (::send(sp.fd[0], chunk, 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  };
  auto drain = [&] {
    char sink[4096];
    while (::recv(sp.fd[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  };

  fill();
  InterruptResult bare =
      interrupt_blocked([&] { return static_cast<long>(::send(sp.fd[0], "x", 1, MSG_NOSIGNAL)); }, SYS_sendto, drain);
  if (!bare.setup_ok) GTEST_SKIP() << "cannot observe a blocked system call through /proc";
  ASSERT_EQ(bare.result, -1);
  ASSERT_EQ(bare.error, EINTR);
  drain();

  fill();
  InterruptResult r =
      interrupt_blocked([&] { return static_cast<long>(base::net::send_some(sp.fd[0], "x", 1)); }, SYS_sendto, drain);
  EXPECT_TRUE(r.setup_ok);
  EXPECT_EQ(r.result, 1);
}

TEST(SocketOptions, ReuseAndNodelay) {
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_EQ(base::net::set_reuse_address(tcp), 0);
  EXPECT_EQ(base::net::set_no_delay(tcp), 0);
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
  EXPECT_EQ(value, 1);
  value = 0;
  ASSERT_EQ(getsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_EQ(value, 1);
  close(tcp);

  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(base::net::set_no_delay(p[0]), -1);
  testing::internal::CaptureStdout();
  int rc = base::net::set_reuse_address(p[0]);
  std::string line = testing::internal::GetCapturedStdout();
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(rc, -1);
  // Captured into a file, not a terminal: the line has no colour.
  const std::string head = "[ERROR] net.cpp set_reuse_address ";
  const std::string tail = "[" + std::string(strerror(ENOTSOCK)) + "]#\n";
  EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
  EXPECT_NE(line.find(" #"), std::string::npos);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
}

bool has_default_route() {
  std::ifstream in("/proc/net/route");
  std::string iface, dest, rest;
  std::getline(in, rest);
  while (in >> iface >> dest) {
    if (dest == "00000000") return true;
    std::getline(in, rest);
  }
  return false;
}

// True when `addr` (packed) is the IPv4 address of one of this computer's interfaces.
bool is_own_address(uint32_t addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == addr)
      found = true;
  }
  freeifaddrs(list);
  return found;
}

TEST(LocalAddress, AnAddressOfThisComputer) {
  if (!has_default_route()) GTEST_SKIP() << "this machine has no default route";
  uint32_t ip = base::net::local_ipv4();
  ASSERT_NE(ip, 0u);
  EXPECT_TRUE(is_own_address(ip)) << "the answer is the address of one of our interfaces";
}

bool set_up(const char* name) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

TEST(LocalAddress, ZeroWithAnInterfaceButNoRoute) {
  int status = run_in_child([] {
    if (unshare(CLONE_NEWNET) != 0) return kSkipStatus;
    // The fresh namespace holds only the loopback interface: bring it up so
    // that an interface exists, with no route to the outside.
    if (!set_up("lo")) return kSkipStatus;
    if (base::net::local_ipv4() != 0) return 1;
    return 0;
  });
  if (status == kSkipStatus) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(status, 0) << "1: an address without a route";
}

}  // namespace
