#include "host/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDebug>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/net.h"
#include "base/thread.h"
#include "host/config.h"
#include "host/pairing_token.h"
#include "host/phone_book.h"
#include "protocol/conn_limits.h"
#include "protocol/connection.h"
#include "protocol/durable_queue.h"

namespace tavri::host {

// A peer address's open connections, and the refusals not yet logged.
struct PeerConns {
  int open = 0;
  int refused = 0;        // since the last line about this address
  int64_t last_line = 0;  // when that line was written
};

// Open connections, so that stop() can end them and the caps can be kept; a
// connection thread closes its socket under this lock, so stop() never shuts
// down a reused descriptor.
struct ConnTable {
  std::mutex lock;
  std::condition_variable ended;
  std::set<int> fds;
  std::unordered_map<uint32_t, PeerConns> peers;  // an entry lives while it has connections or a recent line
  bool stopping = false;
};

namespace {

// A backlog of 5 overflows when a few phones open connections together: Linux
// then answers with SYN cookies and drops the handshake's last ACK while the
// queue is full, and such a connection can stall for minutes (seen with 32
// parallel uploads). The queue only holds connections until they are accepted.
constexpr int kBacklog = 128;

// What a connection thread starts with.
struct ConnArg {
  int fd;
  uint32_t peer_ip;
  char data_dir[512];
  std::string token;
  std::string switched_off;  // the shared code while it is off
  ConnTable* table;
  proto::ConnectionEvents* events;
  PhoneBook* phones;
};

// REQUIRES: t.lock held.
void release_peer(ConnTable& t, uint32_t peer) {
  auto it = t.peers.find(peer);
  if (it == t.peers.end()) return;
  if (--it->second.open <= 0 && it->second.refused == 0) t.peers.erase(it);
}

// Takes a place for a new connection of `peer`, or refuses it when the server
// or the address holds its cap of connections. A refusal is logged once per
// address and log interval, with the number refused since the previous line.
// REQUIRES: t.lock held.
bool admit_peer(ConnTable& t, uint32_t peer) {
  const proto::Limits& l = proto::current_limits();
  int64_t now = base::clock::mono_ms();
  if (t.peers.size() >= 4096) {
    for (auto it = t.peers.begin(); it != t.peers.end();) {
      bool idle = it->second.open == 0 && now - it->second.last_line >= l.log_interval_ms;
      it = idle ? t.peers.erase(it) : std::next(it);
    }
  }
  PeerConns& p = t.peers[peer];
  bool full = static_cast<int>(t.fds.size()) >= l.max_connections;
  if (!full && p.open < l.max_per_address) {
    p.open++;
    return true;
  }
  p.refused++;
  if (p.last_line == 0 || now - p.last_line >= l.log_interval_ms) {
    char ip[16] = "";
    base::net::format_ipv4(peer, ip, sizeof ip);
    LOG_ERROR("connections refused from %s: %d since the previous line (%d open from it, %zu in all; caps %d and %d)",
              ip, p.refused, p.open, t.fds.size(), l.max_per_address, l.max_connections);
    p.last_line = now;
    p.refused = 0;
  }
  if (p.open == 0 && p.refused == 0 && now - p.last_line >= l.log_interval_ms) t.peers.erase(peer);
  return false;
}

void* connection_main(void* p) {
  std::unique_ptr<ConnArg> arg(static_cast<ConnArg*>(p));
  int fd = arg->fd;
  char data_dir[512] = {};
  base::bounded::copy(data_dir, arg->data_dir);
  uint32_t peer = arg->peer_ip;
  const std::string token = arg->token;
  const std::string switched_off = arg->switched_off;
  ConnTable& t = *arg->table;
  proto::ConnectionEvents* events = arg->events;
  PhoneBook* phones = arg->phones;
  arg.reset();

  char buf[proto::kBufferSize] = {};
  proto::Connection ctx;
  qDebug("on client connected");
  if (proto::init_connection(&ctx, fd, buf, proto::kBufferSize, peer, token.c_str(), events, data_dir) == 0) {
    ctx.codes = phones;
    base::bounded::copy(ctx.switched_off, switched_off.c_str());
    proto::serve_connection(&ctx);
  }
  // Before the socket is closed: the phone book may shut it down until then.
  if (phones != nullptr) phones->released(fd);

  {
    std::lock_guard<std::mutex> g(t.lock);
    t.fds.erase(fd);
    release_peer(t, peer);
    // Out of the table, so stop() no longer shuts it down; the descriptor
    // stays ours until closed, so it cannot be reused before.
    proto::close_when_durable(fd, ctx.queue_owner);
    t.ended.notify_all();
  }
  base::thread::detach(base::thread::self());
  return nullptr;
}

// A detached connection thread with a stack of `stack` bytes (the default 8 MiB
// would reserve that much address space per idle phone connection). 0 or -1.
int start_connection_thread(base::thread::Id* th, ConnArg* arg, size_t stack) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  int rc = pthread_attr_setstacksize(&attr, stack);
  if (rc == 0) rc = pthread_create(th, &attr, connection_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) errno = rc;
  return rc == 0 ? 0 : -1;
}

}  // namespace

Listener::Listener(Config& config, PairingToken& token, proto::ConnectionEvents* events)
    : config_(config), token_(token), events_(events), table_(new ConnTable) {}

// Connection threads may still end after the listener is gone (they are
// detached), so the table they report to is never freed.
Listener::~Listener() = default;

int Listener::start(int port) {
  if (listen(port) != 0) return -1;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return -1;
  if (base::thread::start(&accept_thread_, accept_main, this) != 0) return -1;
  accept_running_ = true;
  return 0;
}

int Listener::listen(int port) {
  port_ = port;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return -1;
  base::net::set_reuse_address(listen_fd_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    if (::listen(listen_fd_, kBacklog) == 0) return 0;
  } else if (errno == EADDRINUSE) {
    port_in_use_ = true;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return -1;
  }
  LOG_ERROR("cannot listen on port %d: %s", port, std::strerror(errno));
  ::close(listen_fd_);
  listen_fd_ = -1;
  return -1;
}

int Listener::stop(int wait_ms) {
  ConnTable& t = *table_;
  {
    std::lock_guard<std::mutex> g(t.lock);
    t.stopping = true;
  }
  if (accept_running_) {
    char c = 1;
    ssize_t n;
    do {
      n = ::write(stop_pipe_[1], &c, 1);
    } while (n < 0 && errno == EINTR);
    pthread_join(accept_thread_, nullptr);
    accept_running_ = false;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::unique_lock<std::mutex> g(t.lock);
  for (int fd : t.fds) ::shutdown(fd, SHUT_RDWR);
  bool all = t.ended.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return t.fds.empty(); });
  return all ? 0 : -1;
}

void Listener::end_all_connections() {
  ConnTable& t = *table_;
  std::lock_guard<std::mutex> g(t.lock);
  for (int fd : t.fds) ::shutdown(fd, SHUT_RDWR);
}

void Listener::set_paused(bool paused) {
  if (paused && !paused_.load()) refused_while_paused_.store(0);
  paused_.store(paused);
}

bool Listener::paused() { return paused_.load(); }

bool Listener::port_in_use() { return port_in_use_; }

void* Listener::accept_main(void* self) {
  Listener* s = static_cast<Listener*>(self);
  pollfd fds[2];
  fds[0].fd = s->listen_fd_;
  fds[0].events = POLLIN;
  fds[1].fd = s->stop_pipe_[0];
  fds[1].events = POLLIN;
  for (;;) {
    qDebug("server waiting");
    fds[0].revents = fds[1].revents = 0;
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("poll of the listening socket failed: %s; no more connections are accepted", std::strerror(errno));
      return nullptr;
    }
    if (fds[1].revents != 0) return nullptr;
    if ((fds[0].revents & POLLIN) == 0) continue;

    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(s->listen_fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the pending connection stays readable, so wait a
        // moment instead of spinning on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    if (s->paused()) {
      s->refused_while_paused_.fetch_add(1);
      ::close(fd);
      continue;
    }
    uint32_t peer_ip = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
    {
      ConnTable& t = *s->table_;
      std::lock_guard<std::mutex> g(t.lock);
      if (!admit_peer(t, peer_ip)) {
        ::close(fd);
        continue;
      }
    }
    const proto::Limits& limits = proto::current_limits();
    base::net::set_no_delay(fd);
    base::net::set_keepalive(fd, limits.keepalive_idle_s, limits.keepalive_interval_s, limits.keepalive_count);

    std::unique_ptr<ConnArg> arg(new ConnArg{});
    arg->fd = fd;
    arg->peer_ip = peer_ip;
    arg->table = s->table_;
    arg->events = s->events_;
    arg->phones = s->phones_;
    if (base::bounded::copy(arg->data_dir, s->config_.data_folder().c_str()) < 0) {
      LOG_ERROR("album root too long: %zu bytes", s->config_.root().size());
      ConnTable& t = *s->table_;
      std::lock_guard<std::mutex> g(t.lock);
      release_peer(t, peer_ip);
      ::close(fd);
      continue;
    }
    {
      ConnTable& t = *s->table_;
      std::lock_guard<std::mutex> g(t.lock);
      if (t.stopping) {
        release_peer(t, peer_ip);
        ::close(fd);
        return nullptr;
      }
      // Read under the table's lock: a new pairing code is set before the
      // open connections are ended under the same lock, so no connection
      // keeps the old code.
      const bool shared_on = s->phones_ == nullptr || s->phones_->shared_enabled();
      arg->token = shared_on ? s->token_.get() : std::string();
      arg->switched_off = shared_on ? std::string() : s->token_.get();
      t.fds.insert(fd);
    }
    base::thread::Id th;
    if (start_connection_thread(&th, arg.get(), limits.thread_stack) != 0) {
      // A thread limit is usually passing: refuse this connection, keep serving.
      LOG_ERROR("cannot start a connection thread: %s", std::strerror(errno));
      {
        ConnTable& t = *s->table_;
        std::lock_guard<std::mutex> g(t.lock);
        t.fds.erase(fd);
        release_peer(t, peer_ip);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    arg.release();
  }
}

}  // namespace tavri::host
