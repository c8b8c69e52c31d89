/*
 * Wraps the Linux socket calls in functions that keep no state between calls. The send, receive
 * and wait functions start again when a signal interrupts them, so callers see only real results.
 * The option setters reduce setsockopt's answer to 0 or -1. The caller keeps ownership of any
 * descriptor it passes in; the one opened here, in local_ipv4, is closed by its UniqueFd on every
 * return. Addresses keep network byte order throughout, so parse_ipv4's result can go straight to
 * format_ipv4.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bounded_copy.h"
#include "base/log.h"
#include "base/owners.h"

namespace tavri::base::net {

namespace {

// Routing target for local address discovery; nothing is ever sent to it.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
constexpr uint16_t kRouteProbePort = 1111;

// strerror_r has two signatures; these overloads accept either.
[[maybe_unused]] const char* error_text(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

}  // namespace

int recv_some(int fd, void* buf, int cap) {
  // A negative cap would become a huge size_t in the cast below, letting recv write far past buf,
  // so it is refused with errno set as a failed call would.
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

int send_some(int fd, const void* data, int len) {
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

int send_all(int fd, const void* data, int len, int flags) {
  constexpr int kPiece = 4096;
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  while (sent < len) {
    int piece = len - sent < kPiece ? len - sent : kPiece;
    // A short send moves the start by what was accepted: with len 10000, if the first piece takes
    // 4096 and the second only 1000, the third starts at 5096.
    ssize_t n = ::send(fd, p + sent, static_cast<size_t>(piece), MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      char text[128];
      const char* msg = n == 0 ? "nothing sent" : strerror_r(errno, text, sizeof text);
      log::debug("send_data error %d %s", fd, msg);
      break;
    }
    sent += static_cast<int>(n);
  }
  return sent;
}

int wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
  }
}

bool wait_hangup(int fd, int timeout_ms) {
  // POLLIN is left out so that waiting data does not end the wait. POLLHUP, POLLERR and POLLNVAL
  // need no request, as poll always reports them.
  pollfd p{fd, POLLRDHUP, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
}

int set_reuse_address(int fd) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) return 0;
  // Kept aside because formatting and writing the error line may change errno, which the caller is
  // to find as setsockopt left it.
  int err = errno;
  char buf[128];
  LOG_ERROR("setsockopt SO_REUSEADDR failed on fd %d [%s]", fd, error_text(strerror_r(err, buf, sizeof buf), buf));
  errno = err;
  return -1;
}

int set_no_delay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

int set_keepalive(int fd, int idle_s, int interval_s, int count) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) return -1;
  return 0;
}

int set_timeouts(int fd, int timeout_ms) {
  if (timeout_ms < 0) return -1;
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int set_user_timeout(int fd, int timeout_ms) {
  if (timeout_ms < 0) return -1;
  unsigned int ms = static_cast<unsigned int>(timeout_ms);
  return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0 ? 0 : -1;
}

int unacked_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

uint32_t local_ipv4() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return 0;
  sockaddr_in target;
  std::memset(&target, 0, sizeof target);
  target.sin_family = AF_INET;
  target.sin_port = htons(kRouteProbePort);
  if (inet_pton(AF_INET, kRouteProbeAddress, &target.sin_addr) != 1) return 0;
  // Connecting a datagram socket sends no packet; it makes the kernel choose a route and bind the
  // matching source address, which getsockname then reads.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return 0;
  sockaddr_in local;
  socklen_t len = sizeof local;
  std::memset(&local, 0, sizeof local);
  if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.sin_family != AF_INET) return 0;
  return local.sin_addr.s_addr;
}

uint32_t parse_ipv4(const char* text) {
  if (text == nullptr) return 0;
  in_addr addr;
  if (inet_pton(AF_INET, text, &addr) != 1) return 0;
  return addr.s_addr;
}

int format_ipv4(uint32_t addr, char* out, int cap) {
  if (out == nullptr || cap <= 0) return -1;
  in_addr in;
  in.s_addr = addr;
  if (inet_ntop(AF_INET, &in, out, static_cast<socklen_t>(cap)) == nullptr) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

}  // namespace tavri::base::net
