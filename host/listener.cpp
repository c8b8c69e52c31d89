#include "host/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/net.h"
#include "base/thread.h"
#include "host/config.h"
#include "host/pairing_token.h"
#include "host/phone_book.h"
#include "protocol/connection.h"
#include "protocol/idle_mark.h"
#include "protocol/server_context.h"

namespace tavri::host {

// A line per accepted connection, for a person who asks:
// QT_LOGGING_RULES="tavri.connection.debug=true" (off by default). That the
// server waits for connections is said once, when it starts to.
const base::log::Category lcConnection{"tavri.connection"};

// How often a summary line about one address was held back, and when the
// last was written.
struct LineCount {
  int count = 0;     // since that line
  int64_t line = 0;  // when it was written; 0: never
};

// A peer address's open connections, and the refusals and early ends not yet
// logged.
struct PeerConns {
  int open = 0;
  LineCount refused;  // refused at accept
  LineCount room;     // ended to make room on a full server
  LineCount crowded;  // not signed in, ended for a newer one over the address's cap of such
  LineCount lapsed;   // not signed in within Limits::unsigned_ms
  bool quiet() const {
    return open <= 0 && refused.count == 0 && room.count == 0 && crowded.count == 0 && lapsed.count == 0;
  }
};

// One open connection: its peer, when it was accepted, and the mark its loop
// keeps.
struct ConnEntry {
  uint32_t peer = 0;
  int64_t accepted = 0;  // monotonic ms
  proto::IdleMark idle;
  bool ended_early = false;  // ended to make room or for want of signing in; no longer counted
};

// Open connections, so that stop() can end them and the caps can be kept; a
// connection thread closes its socket under this lock, so stop() never shuts
// down a reused descriptor.
struct ConnTable {
  std::mutex lock;
  std::condition_variable ended;
  std::map<int, ConnEntry> conns;                 // by socket; entries keep their place (the threads hold their marks)
  int ended_early = 0;                            // entries ended early whose threads have not finished
  std::unordered_map<uint32_t, PeerConns> peers;  // an entry lives while it has connections or a recent line
  std::vector<base::thread::Id> finished;         // connection threads that have ended and are to be joined
  bool stopping = false;
  proto::ServerContext* server = nullptr;  // the listener's: its limits, trusted addresses and durability queue
};

namespace {

// A backlog of 5 overflows when a few phones open connections together: Linux
// then answers with SYN cookies and drops the handshake's last ACK while the
// queue is full, and such a connection can stall for minutes (seen with 32
// parallel uploads). The queue only holds connections until they are accepted.
constexpr int kBacklog = 128;

// A phone that opens many connections at once has not sent its first request
// on all of them by the time the last is accepted: connections this young are
// never ended for newer ones of their address, so such a burst is served
// whole. The address may hold more than its cap of connections not signed in
// until they grow older.
constexpr int64_t kUnsignedGraceMs = 2000;

// What a connection thread starts with.
struct ConnArg {
  int fd;
  uint32_t peer_ip;
  char data_dir[512];
  std::string token;
  std::string switched_off;  // the shared code while it is off
  ConnTable* table;
  proto::IdleMark* idle;  // in the connection's table entry, which outlives the thread's use
  proto::ConnectionEvents* events;
  PhoneBook* phones;
};

// REQUIRES: t.lock held.
void forget_peer_if_done(ConnTable& t, uint32_t peer) {
  auto it = t.peers.find(peer);
  if (it != t.peers.end() && it->second.quiet()) t.peers.erase(it);
}

// REQUIRES: t.lock held.
void release_peer(ConnTable& t, uint32_t peer) {
  auto it = t.peers.find(peer);
  if (it == t.peers.end()) return;
  --it->second.open;
  forget_peer_if_done(t, peer);
}

// Connections counted against the total cap: those ended early are on their
// way out and hold no place.
// REQUIRES: t.lock held.
int live_connections(const ConnTable& t) { return static_cast<int>(t.conns.size()) - t.ended_early; }

// Counts one more event of `kind` for `peer`; true when its summary line is
// due (the first, or the first after the log interval): the count is then
// in *count and starts again.
bool line_due(LineCount& kind, int64_t now, int interval_ms, int* count) {
  kind.count++;
  if (kind.line != 0 && now - kind.line < interval_ms) return false;
  *count = kind.count;
  kind.line = now;
  kind.count = 0;
  return true;
}

// Gives up the place of a connection that was just marked ended (its mark
// says so) and shuts its socket down, so that its thread ends at its next
// read, write or wait; counted for the summary line of `kind`.
// REQUIRES: t.lock held.
void end_early(ConnTable& t, int fd, ConnEntry& e, LineCount PeerConns::*kind, int64_t now) {
  e.ended_early = true;
  t.ended_early++;
  ::shutdown(fd, SHUT_RDWR);
  PeerConns& p = t.peers[e.peer];
  p.open--;
  const proto::Limits& l = t.server->limits();
  int count = 0;
  if (!line_due(p.*kind, now, l.log_interval_ms, &count)) return;
  char ip[16] = "";
  base::net::format_ipv4(e.peer, ip, sizeof ip);
  if (kind == &PeerConns::room) {
    LOG_ERROR("connections of %s ended to make room: %d since the previous line (%d open from it, cap %d in all)", ip,
              count, p.open, l.max_connections);
  } else if (kind == &PeerConns::crowded) {
    LOG_ERROR(
        "connections of %s that had not signed in ended for newer ones: %d since the previous line (cap %d per "
        "address)",
        ip, count, l.max_unsigned_per_address);
  } else {
    LOG_ERROR("connections of %s ended for not signing in within %d ms: %d since the previous line", ip, l.unsigned_ms,
              count);
  }
}

// Not signed in and not ended yet: the connections the listener ends first.
bool unsigned_live(const ConnEntry& e) { return !e.ended_early && !e.idle.signed_in(); }

// The connections of `peer` not signed in.
// REQUIRES: t.lock held.
int unsigned_of(const ConnTable& t, uint32_t peer) {
  int n = 0;
  for (const auto& c : t.conns) {
    if (c.second.peer == peer && unsigned_live(c.second)) ++n;
  }
  return n;
}

// Ends the oldest connection of `peer` that has not signed in and was
// accepted kUnsignedGraceMs ago or more, so that a newer one of the address
// may take its place. False when it has none.
// REQUIRES: t.lock held.
bool end_oldest_unsigned_of(ConnTable& t, uint32_t peer, int64_t now) {
  for (;;) {
    ConnEntry* victim = nullptr;
    int victim_fd = -1;
    for (auto& [fd, e] : t.conns) {
      if (e.peer != peer || !unsigned_live(e) || now - e.accepted < kUnsignedGraceMs) continue;
      if (victim == nullptr || e.accepted < victim->accepted) {
        victim = &e;
        victim_fd = fd;
      }
    }
    if (victim == nullptr) return false;
    // It may have signed in since it was looked at; then look again.
    if (!victim->idle.end_unsigned()) continue;
    end_early(t, victim_fd, *victim, &PeerConns::crowded, now);
    return true;
  }
}

// The server is full: makes room for a newcomer of `newcomer`, so that a
// crowd of connections cannot keep a phone out. First goes a connection that
// has not signed in, busy or idle, the oldest of the address holding the most
// such; only an address holding more of them than the newcomer's gives way.
// Without one, the signed-in connection that has waited longest for its next
// request among those of the address holding the most connections goes: only
// an address holding more connections than the newcomer's gives way, and a
// connection in the middle of a request is never ended. False when nothing
// may go: the newcomer is then refused.
// REQUIRES: t.lock held.
bool make_room(ConnTable& t, uint32_t newcomer, int64_t now) {
  for (;;) {
    std::unordered_map<uint32_t, std::pair<int, std::map<int, ConnEntry>::iterator>> waiting;
    for (auto it = t.conns.begin(); it != t.conns.end(); ++it) {
      if (!unsigned_live(it->second)) continue;
      auto& w = waiting.try_emplace(it->second.peer, 0, it).first->second;
      w.first++;
      if (it->second.accepted < w.second->second.accepted) w.second = it;
    }
    auto own = waiting.find(newcomer);
    int most = own == waiting.end() ? 0 : own->second.first;
    std::map<int, ConnEntry>::iterator victim = t.conns.end();
    for (auto& [peer, w] : waiting) {
      if (w.first > most ||
          (victim != t.conns.end() && w.first == most && w.second->second.accepted < victim->second.accepted)) {
        most = w.first;
        victim = w.second;
      }
    }
    if (victim == t.conns.end()) break;
    if (!victim->second.idle.end_unsigned()) continue;
    end_early(t, victim->first, victim->second, &PeerConns::room, now);
    return true;
  }
  auto own = t.peers.find(newcomer);
  const int newcomer_open = own == t.peers.end() ? 0 : own->second.open;
  for (;;) {
    ConnEntry* victim = nullptr;
    int victim_fd = -1;
    int victim_open = newcomer_open;
    int64_t victim_since = 0;
    for (auto& [fd, e] : t.conns) {
      if (e.ended_early || !e.idle.signed_in()) continue;
      int64_t since = e.idle.idle_since();
      if (since < 0) continue;
      auto p = t.peers.find(e.peer);
      int open = p == t.peers.end() ? 0 : p->second.open;
      if (open > victim_open || (victim != nullptr && open == victim_open && since < victim_since)) {
        victim = &e;
        victim_fd = fd;
        victim_open = open;
        victim_since = since;
      }
    }
    if (victim == nullptr) return false;
    // It may have begun a request since it was looked at; then look again.
    if (!victim->idle.end_if_idle()) continue;
    end_early(t, victim_fd, *victim, &PeerConns::room, now);
    return true;
  }
}

// Takes a place for a new connection of `peer`, or refuses it when the address
// holds its cap of connections, or the server holds its cap and nothing can
// make room (make_room). An address not trusted for plain GET (`trusted`
// false) that holds its cap of connections not signed in gives up the oldest
// of them first (end_oldest_unsigned_of), or holds one more. A refusal is logged once per address and log interval,
// with the number refused since the previous line. REQUIRES: t.lock held.
bool admit_peer(ConnTable& t, uint32_t peer, bool trusted) {
  const proto::Limits& l = t.server->limits();
  int64_t now = base::clock::mono_ms();
  if (t.peers.size() >= 4096) {
    for (auto it = t.peers.begin(); it != t.peers.end();) {
      const PeerConns& q = it->second;
      bool idle = q.open == 0 && now - q.refused.line >= l.log_interval_ms && now - q.room.line >= l.log_interval_ms &&
                  now - q.crowded.line >= l.log_interval_ms && now - q.lapsed.line >= l.log_interval_ms;
      it = idle ? t.peers.erase(it) : std::next(it);
    }
  }
  PeerConns& p = t.peers[peer];
  if (p.open < l.max_per_address) {
    if (!trusted && unsigned_of(t, peer) >= l.max_unsigned_per_address) end_oldest_unsigned_of(t, peer, now);
    if (live_connections(t) < l.max_connections || make_room(t, peer, now)) {
      p.open++;
      return true;
    }
  }
  int count = 0;
  if (line_due(p.refused, now, l.log_interval_ms, &count)) {
    char ip[16] = "";
    base::net::format_ipv4(peer, ip, sizeof ip);
    LOG_ERROR("connections refused from %s: %d since the previous line (%d open from it, %d in all; caps %d and %d)",
              ip, count, p.open, live_connections(t), l.max_per_address, l.max_connections);
  }
  if (p.quiet() && now - p.refused.line >= l.log_interval_ms) t.peers.erase(peer);
  return false;
}

// Ends the connections that have not signed in within Limits::unsigned_ms of
// being accepted (but for those waiting for their sign-in turn, which the
// sign-in guard bounds). The milliseconds until the next such end is due, or
// -1 when none is.
// REQUIRES: t.lock held.
int end_lapsed(ConnTable& t, int64_t now) {
  const int64_t limit = t.server->limits().unsigned_ms;
  int64_t next = -1;
  for (auto& [fd, e] : t.conns) {
    if (!unsigned_live(e) || e.idle.checking()) continue;
    int64_t due = e.accepted + limit;
    if (due <= now) {
      if (e.idle.end_unsigned()) end_early(t, fd, e, &PeerConns::lapsed, now);
      continue;
    }
    if (next < 0 || due - now < next) next = due - now;
  }
  return static_cast<int>(std::min<int64_t>(next, 0x7fffffff));
}

// The end of a connection's thread: its entry goes; its place was given up
// already when it was ended early.
// REQUIRES: t.lock held.
void remove_connection(ConnTable& t, int fd) {
  auto it = t.conns.find(fd);
  if (it == t.conns.end()) return;
  uint32_t peer = it->second.peer;
  if (it->second.ended_early) {
    t.ended_early--;
    t.conns.erase(it);
    forget_peer_if_done(t, peer);
  } else {
    t.conns.erase(it);
    release_peer(t, peer);
  }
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
  proto::IdleMark* idle = arg->idle;
  proto::ConnectionEvents* events = arg->events;
  PhoneBook* phones = arg->phones;
  arg.reset();

  char buf[proto::kBufferSize] = {};
  proto::Connection ctx;
  base::log::debug(lcConnection, "on client connected");
  if (proto::init_connection(&ctx, *t.server, fd, buf, proto::kBufferSize, peer, token.c_str(), events, data_dir) ==
      0) {
    ctx.codes = phones;
    base::bounded::copy(ctx.switched_off, switched_off.c_str());
    ctx.idle = idle;
    proto::serve_connection(&ctx);
  }
  // Before the socket is closed: the phone book may shut it down until then.
  if (phones != nullptr) phones->released(fd);

  {
    std::lock_guard<std::mutex> g(t.lock);
    remove_connection(t, fd);
    // Out of the table, so stop() no longer shuts it down; the descriptor
    // stays ours until closed, so it cannot be reused before.
    t.server->queue().close_when_durable(fd, ctx.queue_owner);
    // Joined by the accept thread or by stop(), whichever comes first.
    t.finished.push_back(base::thread::self());
    t.ended.notify_all();
  }
  return nullptr;
}

// Joins the connection threads that have ended. They have nothing left to
// do but return, so each join is short.
void join_finished(ConnTable& t) {
  std::vector<base::thread::Id> done;
  {
    std::lock_guard<std::mutex> g(t.lock);
    done.swap(t.finished);
  }
  for (base::thread::Id th : done) pthread_join(th, nullptr);
}

// A connection thread with a stack of `stack` bytes (the default 8 MiB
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

Listener::Listener(proto::ServerContext& server, Config& config, PairingToken& token, proto::ConnectionEvents* events)
    : server_(server), config_(config), token_(token), events_(events), table_(new ConnTable) {
  table_->server = &server_;
}

Listener::~Listener() { stop(0); }

int Listener::start(int port) {
  {
    std::lock_guard<std::mutex> g(table_->lock);
    table_->stopping = false;
  }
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
  bool all = false;
  {
    std::unique_lock<std::mutex> g(t.lock);
    for (const auto& c : t.conns) ::shutdown(c.first, SHUT_RDWR);
    all = t.ended.wait_for(g, std::chrono::milliseconds(std::max(0, wait_ms)), [&] { return t.conns.empty(); });
    // Past the wait the threads are still joined: their sockets are shut
    // down, so each ends at its next read or write.
    if (!all) t.ended.wait(g, [&] { return t.conns.empty(); });
  }
  join_finished(t);
  if (stop_pipe_[0] >= 0) {
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    stop_pipe_[0] = stop_pipe_[1] = -1;
  }
  return all ? 0 : -1;
}

int Listener::requests_in_progress() {
  std::lock_guard<std::mutex> g(table_->lock);
  int n = 0;
  for (const auto& entry : table_->conns) {
    if (!entry.second.ended_early && entry.second.idle.idle_since() < 0) ++n;
  }
  return n;
}

int Listener::open_connections() {
  std::lock_guard<std::mutex> g(table_->lock);
  return live_connections(*table_);
}

void Listener::end_all_connections() {
  ConnTable& t = *table_;
  std::lock_guard<std::mutex> g(t.lock);
  for (const auto& c : t.conns) ::shutdown(c.first, SHUT_RDWR);
}

int Listener::end_all_and_wait(int wait_ms) {
  ConnTable& t = *table_;
  const int64_t deadline = base::clock::mono_ms() + wait_ms;
  std::unique_lock<std::mutex> g(t.lock);
  for (;;) {
    for (const auto& c : t.conns) ::shutdown(c.first, SHUT_RDWR);
    const int64_t left = deadline - base::clock::mono_ms();
    if (t.conns.empty()) return 0;
    if (left <= 0) return -1;
    t.ended.wait_for(g, std::chrono::milliseconds(std::min<int64_t>(left, 100)), [&] { return t.conns.empty(); });
  }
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
  bool announced = false;
  for (;;) {
    join_finished(*s->table_);
    int wait;
    {
      ConnTable& t = *s->table_;
      std::lock_guard<std::mutex> g(t.lock);
      wait = end_lapsed(t, base::clock::mono_ms());
    }
    if (!announced) base::log::debug("server waiting");
    announced = true;
    fds[0].revents = fds[1].revents = 0;
    int n = ::poll(fds, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("poll of the listening socket failed: %s; no more connections are accepted", std::strerror(errno));
      return nullptr;
    }
    if (fds[1].revents != 0) return nullptr;
    if (n == 0 || (fds[0].revents & POLLIN) == 0) continue;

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
    if (s->held()) {
      ::close(fd);
      continue;
    }
    if (s->paused()) {
      s->refused_while_paused_.fetch_add(1);
      ::close(fd);
      continue;
    }
    uint32_t peer_ip = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
    const bool trusted = s->server_.peers().is_trusted(peer_ip);
    {
      ConnTable& t = *s->table_;
      std::lock_guard<std::mutex> g(t.lock);
      if (!admit_peer(t, peer_ip, trusted)) {
        ::close(fd);
        continue;
      }
    }
    const proto::Limits& limits = s->server_.limits();
    base::net::set_no_delay(fd);
    base::net::set_keepalive(fd, limits.keepalive_idle_s, limits.keepalive_interval_s, limits.keepalive_count);

    std::unique_ptr<ConnArg> arg(new ConnArg{});
    arg->fd = fd;
    arg->peer_ip = peer_ip;
    arg->table = s->table_.get();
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
      ConnEntry& entry = t.conns[fd];
      entry.peer = peer_ip;
      entry.accepted = base::clock::mono_ms();
      arg->idle = &entry.idle;
    }
    base::thread::Id th;
    if (start_connection_thread(&th, arg.get(), limits.thread_stack) != 0) {
      // A thread limit is usually passing: refuse this connection, keep serving.
      LOG_ERROR("cannot start a connection thread: %s", std::strerror(errno));
      {
        ConnTable& t = *s->table_;
        std::lock_guard<std::mutex> g(t.lock);
        remove_connection(t, fd);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    arg.release();
  }
}

}  // namespace tavri::host
