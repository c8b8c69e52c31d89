/*
 * Plays the phone against the real request loop inside one process. A connected socket pair is
 * made, the server end goes to a thread running serve_connection, and the test talks through the
 * other end with deadline-bound reads. Ending goes through finish() or drop(), which both signal
 * the loop through the socket first and join its thread after. A valid phone_ marks a peer that is
 * still live, so later calls to either do nothing.
 */
#include "tests/support/loop_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

using namespace tavri;

bool loop_connected_pair(LoopLink link, base::UniqueFd* phone, base::UniqueFd* server) {
  if (link == LoopLink::kUnix) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    phone->reset(sv[0]);
    server->reset(sv[1]);
    return true;
  }
  base::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left 0, so bind picks a free one and getsockname writes it back into addr for the
  // connect below.
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  phone->reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // One thread can do both ends: connect completes against the listen backlog, before accept4
  // runs.
  if (!phone->valid() || connect(phone->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  server->reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return server->valid();
}

bool loop_send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// One recv after poll within the time left until `until`: >0 bytes appended,
// 0 closed or reset, -1 nothing arrived in time.
int read_once(int fd, std::chrono::steady_clock::time_point until, std::string* out) {
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waits in 100 ms slices; a timeout or an interrupted poll just rechecks the deadline.
    if (poll(&p, 1, 100) <= 0) continue;
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    out->append(tmp, static_cast<size_t>(n));
    return 1;
  }
  return -1;
}

}  // namespace

std::string loop_read_some(int fd, int seconds, bool* closed) {
  std::string out;
  int r = read_once(fd, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), &out);
  if (closed != nullptr) *closed = (r == 0);
  return out;
}

std::string loop_read_to_close(int fd, int seconds, bool* closed, size_t stop_after) {
  std::string out;
  if (closed != nullptr) *closed = false;
  // One deadline covers all the reads, so a slow trickle of bytes cannot extend the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int r = read_once(fd, until, &out);
    if (r == 0 && closed != nullptr) *closed = true;
    // The size is checked after a whole read: with stop_after 10 and 4096 bytes arriving at once,
    // all 4096 are returned.
    if (r <= 0 || (stop_after != 0 && out.size() >= stop_after)) break;
  }
  return out;
}

LoopPeer::LoopPeer(proto::ServerContext& server_context, const std::function<void(proto::Connection*)>& setup,
                   LoopLink link)
    : buf_(proto::kBufferSize) {
  base::UniqueFd server;
  if (!loop_connected_pair(link, &phone_, &server)) {
    // A failed TCP setup can leave this end open; emptying it makes ok() false.
    phone_.reset();
    return;
  }
  proto::init_connection(&ctx_, server_context, server.release(), buf_.data(), proto::kBufferSize, 0, nullptr, nullptr,
                         nullptr);
  if (setup) setup(&ctx_);
  loop_ = std::thread([this] {
    proto::serve_connection(&ctx_);
    shutdown(ctx_.fd, SHUT_RDWR);
    close(ctx_.fd);
    ended_.store(true);
  });
}

LoopPeer::~LoopPeer() { finish(); }

void LoopPeer::shutdown_write() {
  if (phone_.valid()) shutdown(phone_.get(), SHUT_WR);
}

std::string LoopPeer::finish() {
  if (!phone_.valid()) return std::string();
  shutdown_write();
  std::string rest = read_to_close();
  // If the read ran out of time, the loop may still be running; closing both directions ends its
  // socket waits before the join.
  shutdown(phone_.get(), SHUT_RDWR);
  join();
  return rest;
}

void LoopPeer::drop(bool reset) {
  if (!phone_.valid()) return;
  if (reset) {
    // Linger on with zero seconds makes close send a reset on TCP.
    linger hard{1, 0};
    setsockopt(phone_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  phone_.reset();
  join();
}

void LoopPeer::join() {
  if (loop_.joinable()) loop_.join();
  phone_.reset();
}
