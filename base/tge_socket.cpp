/*
 * Gathers the process's low-level system calls: a crash handler that prints a backtrace, thin
 * thread wrappers, a millisecond clock, socket transfer and options, and IPv4 and network
 * interface lookups. tge_backtrace_setup installs the handler, which prints the stack and then
 * lets the signal end the process. Sockets are passed in and stay owned by the caller, while the
 * probe socket and the interface lists opened here are released by their owner objects.
 * tge_get_ether finds an interface by address and hands its half-filled record to tge_mac_address,
 * which needs the name already stored there.
 */
#include "base/tge_socket.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "base/bounded_copy.h"
#include "base/owners.h"
#include "base/tget_file.h"
#include "base/tlog.h"

namespace {

// Routing target for local address discovery; nothing is ever sent to it.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
constexpr uint16_t kRouteProbePort = 1111;
constexpr int kMaxFrames = 100;

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsFree>;

// Takes a fresh snapshot of the system's interface addresses. The list is one allocation that
// freeifaddrs must release as a whole, so pointers into it, such as ifa_name, are valid only while
// the returned owner lives.
IfaddrsPtr read_ifaddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return nullptr;
  return IfaddrsPtr(list);
}

// strerror_r has two signatures; these overloads accept either.
[[maybe_unused]] const char* error_text(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

// An interface entry may lack a netmask or broadcast address, so null is accepted and gives 0. The
// family is checked first because the cast is only valid for an AF_INET address.
uint32_t inet4_of(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
}

// The crash handler uses only write(2) for its own texts.
void write_text(int fd, const char* text) { tget_write_all(fd, text, std::strlen(text)); }

// Formats the number by hand, from the last digit backwards, so the crash handler needs no printf.
// For -11 the digits land at positions 15 and 14 and the sign at 13, so 3 bytes are written from
// there.
void write_line_with_number(const char* before, int value, const char* after) {
  char digits[16];
  int pos = sizeof digits;
  // Negating in unsigned arithmetic keeps the smallest int well defined: -2147483648 becomes
  // 2147483648, which an int cannot hold.
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[--pos] = static_cast<char>('0' + v % 10);
    // The loop tests at the end so that 0 still prints one digit, and stopping at position 1 keeps
    // a place free for the sign.
    v /= 10;
  } while (v != 0 && pos > 1);
  if (value < 0) digits[--pos] = '-';
  write_text(STDOUT_FILENO, before);
  tget_write_all(STDOUT_FILENO, digits + pos, sizeof digits - static_cast<size_t>(pos));
  write_text(STDOUT_FILENO, after);
}

void dump_backtrace(int sig) {
  int saved_errno = errno;
  write_line_with_number("dump_backtrace on signal:", sig, "\n");

  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // The default action is restored before the stack is walked, so that the raise below, or the
  // fault recurring on return, ends the process instead of entering this handler again.
  sigaction(sig, &dfl, nullptr);

  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  write_line_with_number("backtrace() returned ", count, " addresses\n");
  char** symbols = backtrace_symbols(frames, count);
  if (symbols == nullptr) {
    char buf[128];
    write_text(STDERR_FILENO, "backtrace_symbols: ");
    write_text(STDERR_FILENO, error_text(strerror_r(errno, buf, sizeof buf), buf));
    write_text(STDERR_FILENO, "\n");
    // Without symbols the process ends here with status 1, not by the signal. _exit runs no atexit
    // handlers and flushes no stdio buffers, which may be in a broken state after a crash.
    _exit(1);
  }
  for (int i = 0; i < count; ++i) {
    write_text(STDOUT_FILENO, symbols[i]);
    write_text(STDOUT_FILENO, "\n");
  }
  // backtrace_symbols returns the array and its strings in one block, so only the array is freed.
  std::free(symbols);

  // A signal sent by raise/kill does not recur on return; raising it again
  // (it stays pending until the handler returns) ends the process by this
  // signal in every case. A real fault recurs anyway.
  raise(sig);
  errno = saved_errno;
}

}  // namespace

void tge_sock_init() {}

int tge_backtrace_setup() {
  // backtrace() loads its unwinder on first use; do that now, not in the handler.
  void* warm[1];
  backtrace(warm, 1);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = dump_backtrace;
  sigemptyset(&sa.sa_mask);
  // Each signal gets the same handler, which learns from its argument which one arrived and resets
  // only that one.
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE}) sigaction(sig, &sa, nullptr);
  return 0;
}

int tge_thread_create(tge_thread_t* thread, tge_thread_fn fn, void* arg) {
  if (thread == nullptr || fn == nullptr) return -1;
  return pthread_create(thread, nullptr, fn, arg) == 0 ? 0 : -1;
}

tge_thread_t tge_thread_self() { return pthread_self(); }

int tge_thread_detach(tge_thread_t thread) {
  pthread_detach(thread);
  return 0;
}

int64_t tge_nowms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // This is wall-clock time since 1970, so it can jump when the system clock is set. The seconds
  // are widened before the multiplication, and microseconds are cut, not rounded: 5 s and 250999
  // us give 5250.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

int tge_sock_recv(int fd, void* buf, int cap) {
  // Checked before the cast to size_t, where -1 would turn into the largest possible size.
  if (cap < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = ::recv(fd, buf, static_cast<size_t>(cap), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int tge_sock_send(int fd, const void* data, int len) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int tge_sock_send_all(int fd, const void* data, int len, int flags) {
  constexpr int kPiece = 4096;
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  // A len of zero or less skips the loop and gives 0. With len 5000, if the first send accepts
  // 3000 of the 4096 offered, the next offers the remaining 2000 from offset 3000.
  while (sent < len) {
    int piece = len - sent < kPiece ? len - sent : kPiece;
    ssize_t n = ::send(fd, p + sent, static_cast<size_t>(piece), MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      char text[128];
      const char* msg = n == 0 ? "nothing sent" : strerror_r(errno, text, sizeof text);
      tge_log_debug("send_data error %d %s", fd, msg);
      break;
    }
    sent += static_cast<int>(n);
  }
  return sent;
}

int tge_sock_wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // A positive count also covers a hang-up or socket error, which poll reports unasked; the next
    // recv then returns at once with the end or the error.
    return n > 0 ? 1 : 0;
  }
}

bool tge_sock_wait_hangup(int fd, int timeout_ms) {
  pollfd p{fd, POLLRDHUP, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // POLLNVAL makes a descriptor that is not open count as hung up, whereas a time-out or a
    // failed poll gives false.
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
}

// Nothing to set on the socket: the send functions above pass MSG_NOSIGNAL on every call instead.
int tge_set_sock_nosigpipe(int fd) { return 0; }

int tge_set_sock_reuse(int fd) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) return 0;
  int err = errno;
  char buf[128];
  TLOG_ERROR("setsockopt SO_REUSEADDR failed on fd %d [%s]", fd, error_text(strerror_r(err, buf, sizeof buf), buf));
  errno = err;
  return -1;
}

int tge_set_sock_nodelay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

int tge_set_sock_keepalive(int fd, int idle_s, int interval_s, int count) {
  int on = 1;
  // The options are applied one by one and the first failure returns, so those set before it stay
  // in force.
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) return -1;
  return 0;
}

int tge_set_sock_timeouts(int fd, int timeout_ms) {
  if (timeout_ms < 0) return -1;
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

uint32_t tge_get_local_ip() {
  unique_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return 0;
  sockaddr_in target;
  std::memset(&target, 0, sizeof target);
  target.sin_family = AF_INET;
  target.sin_port = htons(kRouteProbePort);
  if (inet_pton(AF_INET, kRouteProbeAddress, &target.sin_addr) != 1) return 0;
  // On a UDP socket this only fixes the peer and makes the kernel pick the source address; without
  // a route it fails and the answer is 0.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return 0;
  sockaddr_in local;
  socklen_t len = sizeof local;
  std::memset(&local, 0, sizeof local);
  if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.sin_family != AF_INET) return 0;
  return local.sin_addr.s_addr;
}

uint32_t tge_ip2n(const char* text) {
  if (text == nullptr) return 0;
  in_addr addr;
  if (inet_pton(AF_INET, text, &addr) != 1) return 0;
  return addr.s_addr;
}

int tge_n2ip(uint32_t addr, char* out, int cap) {
  if (out == nullptr || cap <= 0) return -1;
  in_addr in;
  in.s_addr = addr;
  if (inet_ntop(AF_INET, &in, out, static_cast<socklen_t>(cap)) == nullptr) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int tge_get_ether(uint32_t addr, tge_ether* rec) {
  if (rec == nullptr) return -1;
  IfaddrsPtr list = read_ifaddrs();
  if (!list) return -1;
  std::memset(rec, 0, sizeof *rec);
  const uint32_t wanted = ntohl(addr) >> 8;
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    uint32_t own = inet4_of(it->ifa_addr);
    if (ntohl(own) >> 8 != wanted) continue;
    const char* name = it->ifa_name ? it->ifa_name : "";
    tcopy_n(rec->name, name, static_cast<long>(strnlen(name, sizeof rec->name - 1)));
    rec->address = own;
    // ifa_broadaddr shares its storage with the peer address of a point-to-point link, so on such
    // a link the field receives the peer's address.
    if (it->ifa_flags & (IFF_BROADCAST | IFF_POINTOPOINT)) rec->broadcast = inet4_of(it->ifa_broadaddr);
    rec->netmask = inet4_of(it->ifa_netmask);
    // The name must be in the record by now, as the lookup starts from it. The result is ignored:
    // on failure mac keeps the zeros from the memset.
    tge_mac_address(rec->mac, rec);
    break;
  }
  // The first matching interface wins. With no match the answer is still 0 and the record is all
  // zeros, so callers must look at address to tell.
  return 0;
}

int tge_mac_address(unsigned char* out, const tge_ether* rec) {
  if (out == nullptr || rec == nullptr) return -1;
  // if_nametoindex reads up to a NUL, so a name that fills its array without one is refused.
  if (strnlen(rec->name, sizeof rec->name) >= sizeof rec->name) return -1;
  unsigned index = if_nametoindex(rec->name);
  if (index == 0) return -1;
  IfaddrsPtr list = read_ifaddrs();
  if (!list) return -1;
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    // Hardware addresses come in separate AF_PACKET entries, not in the AF_INET ones, so the list
    // is searched again by interface index.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_ifindex != static_cast<int>(index)) continue;
    // Some interfaces, such as tunnels, have a shorter hardware address or none; out is left
    // untouched then.
    if (ll->sll_halen < 6) return -1;
    std::memcpy(out, ll->sll_addr, 6);
    return 0;
  }
  return -1;
}
