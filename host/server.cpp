#include "host/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QString>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <thread>

#include "store/album_index.h"
#include "store/album_layout.h"
#include "base/bounded_copy.h"
#include "protocol/conn_limits.h"
#include "protocol/connection.h"
#include "base/server_env.h"
#include "base/fs.h"
#include "base/log.h"
#include "host/app_paths.h"
#include "host/server_proxy.h"
#include "host/server_proxy.h"
#include "base/crash.h"
#include "base/net.h"
#include "base/clock.h"
#include "base/thread.h"

namespace tavri::host {


namespace {

constexpr int kDefaultPort = 21575;
// A backlog of 5 overflows when a few phones open connections together: Linux
// then answers with SYN cookies and drops the handshake's last ACK while the
// queue is full, and such a connection can stall for minutes (seen with 32
// parallel uploads). The queue only holds connections until they are accepted.
constexpr int kBacklog = 128;

struct conn_arg {
  int fd;
  uint32_t peer_ip;
  char data_dir[512];
};

// A peer address's open connections, and the refusals not yet logged.
struct PeerConns {
  int open = 0;
  int refused = 0;        // since the last line about this address
  int64_t last_line = 0;  // when that line was written
};

// Open connections, so that Stop can end them and the caps can be kept; a
// connection thread closes its socket under this lock, so Stop never shuts
// down a reused descriptor.
struct ConnTable {
  std::mutex lock;
  std::condition_variable ended;
  std::set<int> fds;
  std::unordered_map<uint32_t, PeerConns> peers;  // an entry lives while it has connections or a recent line
  bool stopping = false;
};

ConnTable& conns() {
  static ConnTable* t = new ConnTable;
  return *t;
}

base::thread::Id g_accept_thread;
bool g_accept_running = false;
int g_stop_pipe[2] = {-1, -1};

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
  std::unique_ptr<conn_arg> arg(static_cast<conn_arg*>(p));
  int fd = arg->fd;
  char data_dir[512] = {};
  base::bounded::copy(data_dir, arg->data_dir);
  uint32_t peer = arg->peer_ip;
  arg.reset();

  char buf[proto::kBufferSize] = {};
  proto::Connection ctx;
  qDebug("on client connected");
  if (proto::init_connection(&ctx, fd, buf, proto::kBufferSize, peer, Server::instance()->token().c_str(), ServerProxy::instance(),
                    data_dir) == 0) {
    proto::serve_connection(&ctx);
  }

  {
    ConnTable& t = conns();
    std::lock_guard<std::mutex> g(t.lock);
    t.fds.erase(fd);
    release_peer(t, peer);
    ::close(fd);
    t.ended.notify_all();
  }
  base::thread::detach(base::thread::self());
  return nullptr;
}

// A detached connection thread with a stack of `stack` bytes (the default 8 MiB
// would reserve that much address space per idle phone connection). 0 or -1.
int start_connection_thread(base::thread::Id* th, conn_arg* arg, size_t stack) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  int rc = pthread_attr_setstacksize(&attr, stack);
  if (rc == 0) rc = pthread_create(th, &attr, connection_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) errno = rc;
  return rc == 0 ? 0 : -1;
}

}  // namespace

struct ServerInternals {
  static void* accept_main(void*) {
    Server* s = Server::instance();
    pollfd fds[2];
    fds[0].fd = s->listen_fd_;
    fds[0].events = POLLIN;
    fds[1].fd = g_stop_pipe[0];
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
        ::close(fd);
        continue;
      }
      uint32_t peer_ip = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
      {
        ConnTable& t = conns();
        std::lock_guard<std::mutex> g(t.lock);
        if (!admit_peer(t, peer_ip)) {
          ::close(fd);
          continue;
        }
      }
      const proto::Limits& limits = proto::current_limits();
      base::net::set_no_delay(fd);
      base::net::set_keepalive(fd, limits.keepalive_idle_s, limits.keepalive_interval_s, limits.keepalive_count);

      std::unique_ptr<conn_arg> arg(new conn_arg{});
      arg->fd = fd;
      arg->peer_ip = peer_ip;
      if (base::bounded::copy(arg->data_dir, s->data_folder().c_str()) < 0) {
        LOG_ERROR("album root too long: %zu bytes", s->root().size());
        ConnTable& t = conns();
        std::lock_guard<std::mutex> g(t.lock);
        release_peer(t, peer_ip);
        ::close(fd);
        continue;
      }
      {
        ConnTable& t = conns();
        std::lock_guard<std::mutex> g(t.lock);
        if (t.stopping) {
          release_peer(t, peer_ip);
          ::close(fd);
          return nullptr;
        }
        t.fds.insert(fd);
      }
      base::thread::Id th;
      if (start_connection_thread(&th, arg.get(), limits.thread_stack) != 0) {
        // A thread limit is usually passing: refuse this connection, keep serving.
        LOG_ERROR("cannot start a connection thread: %s", std::strerror(errno));
        {
          ConnTable& t = conns();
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
};

Server* Server::instance() {
  static Server* s = new Server;
  return s;
}

Server::Server() : config_(new ServerConfig) {
  // A root read from cfg.txt gets its data folder too: the file may name a
  // folder made by hand, or one whose data folder was removed.
  if (load_config() != 0) {
    set_root(app_data_folder().c_str());
  } else {
    make_data_folder(root());
  }
}

int Server::start(int port) {
  base::crash::install_reporter();

  base::ServerEnv env;
  std::memset(&env, 0, sizeof env);
  base::bounded::copy(env.version, base::kProtocolVersion);
  base::bounded::copy(env.platform, "mac");
  base::bounded::copy(env.root, root().c_str());
  base::set_server_env(&env);

  if (port <= 0) port = kDefaultPort;
  port_ = port;

  refresh_local_ip();
  if (local_ip().empty()) return -1;
  qDebug("listen on: %s:%d", local_ip().c_str(), port_);

  if (listen(port_) != 0) return -1;

  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return -1;
  if (base::thread::start(&g_accept_thread, ServerInternals::accept_main, nullptr) != 0) return -1;
  g_accept_running = true;
  started_ = true;

  std::string* scan_root_copy = new std::string(root());
  if (base::thread::start(
          &scan_thread_,
          [](void* p) -> void* {
            std::unique_ptr<std::string> r(static_cast<std::string*>(p));
            store::scan_root(*r);
            ServerProxy::instance()->scan_finished();
            return nullptr;
          },
          scan_root_copy) == 0) {
    base::thread::detach(scan_thread_);
  } else {
    delete scan_root_copy;
  }
  return 0;
}

int Server::listen(int port) {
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

int Server::stop(int wait_ms) {
  ConnTable& t = conns();
  {
    std::lock_guard<std::mutex> g(t.lock);
    t.stopping = true;
  }
  if (g_accept_running) {
    char c = 1;
    ssize_t n;
    do {
      n = ::write(g_stop_pipe[1], &c, 1);
    } while (n < 0 && errno == EINTR);
    pthread_join(g_accept_thread, nullptr);
    g_accept_running = false;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  started_ = false;
  std::unique_lock<std::mutex> g(t.lock);
  for (int fd : t.fds) ::shutdown(fd, SHUT_RDWR);
  bool all = t.ended.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return t.fds.empty(); });
  return all ? 0 : -1;
}

std::string Server::local_ip() {
  std::lock_guard<std::mutex> g(ip_lock_);
  return local_ip_;
}

std::string Server::local_address() { return local_ip() + ":" + std::to_string(port_); }

bool Server::refresh_local_ip() {
  char text[16] = {};
  const uint32_t ip = base::net::local_ipv4();
  if (ip == 0 || base::net::format_ipv4(ip, text, sizeof text) != 0) text[0] = '\0';
  std::lock_guard<std::mutex> g(ip_lock_);
  if (local_ip_ == text) return false;
  local_ip_ = text;
  return true;
}

void Server::set_paused(bool paused) { paused_.store(paused); }

bool Server::paused() { return paused_.load(); }

bool Server::port_in_use() { return port_in_use_; }

std::string Server::reset_pairing() {
  const std::string token = replace_token();
  if (token.empty()) return token;
  set_token(token.c_str());
  proto::peer_forget_all();
  // A connection reads the token when it starts: every one still open began
  // before the line above and is ended here.
  ConnTable& t = conns();
  std::lock_guard<std::mutex> g(t.lock);
  for (int fd : t.fds) ::shutdown(fd, SHUT_RDWR);
  return token;
}

int Server::change_root(const std::string& root, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return -1;
  };
  if (root.empty() || root[0] != '/') return fail("not an absolute path");
  const std::string data = store::data_folder_of(root);
  // Leave room below the data folder for user, access, album, raw and a name.
  if (data.size() > 160) return fail("the path is too long");
  base::fs::make_folders(root.c_str());
  make_data_folder(root);
  struct stat st;
  if (base::fs::stat_path(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(std::strerror(errno));
  if (::access(data.c_str(), W_OK | X_OK) != 0) return fail(std::strerror(errno));
  set_root(root.c_str());
  if (started_) {
    base::thread::Id th;
    std::string* r = new std::string(root);
    if (base::thread::start(
            &th,
            [](void* p) -> void* {
              std::unique_ptr<std::string> owned(static_cast<std::string*>(p));
              store::scan_root(*owned);
              return nullptr;
            },
            r) == 0) {
      base::thread::detach(th);
    } else {
      delete r;
    }
  }
  return 0;
}

int Server::port() { return port_; }

bool Server::started() { return started_; }

void Server::set_message_hook(std::function<void(const std::string&)> hook) { message_hook_ = std::move(hook); }

void Server::show_message(const std::string& text) {
  if (message_hook_) {
    message_hook_(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace tavri::host
