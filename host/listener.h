#pragma once
// The listening socket on every IPv4 address, its accept thread, and one
// thread per accepted phone connection, within the connection caps of
// protocol/conn_limits.h. A connection that has not signed in gets the least:
// it is the first ended to make room, the accept thread ends it once
// Limits::unsigned_ms has passed, and an address not trusted for plain GET
// holds only a few such. Every thread it starts is joined: an ended
// connection's by the accept thread, the rest by stop().

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/thread.h"

namespace tavri::proto {
class ConnectionEvents;
class ServerContext;
}  // namespace tavri::proto

namespace tavri::host {

class Config;
class PairingToken;
class PhoneBook;
struct ConnTable;

class Listener {
 public:
  // Each accepted connection is served as a connection of `server` (its
  // limits, index and queue) with the data folder of `config` and the token
  // of `token` as they are when it is accepted, and tells `events` (may be
  // null). All four outlive the listener's threads.
  Listener(proto::ServerContext& server, Config& config, PairingToken& token, proto::ConnectionEvents* events);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `port` and starts the accept thread. 0, or -1 (bind or listen
  // failed, logged; a port in use sets port_in_use(); or no accept thread).
  int start(int port);
  // 0 listening; -1 on failure, with the error logged, the socket closed again
  // and no listening socket kept; a port in use also sets port_in_use().
  int listen(int port);
  // Stops accepting, joins the accept thread, shuts down every open connection
  // (an unfinished upload is discarded by its loop) and joins every
  // connection thread. 0 when all ended within `wait_ms`, -1 when some were
  // still running then (they are waited for all the same: their sockets are
  // shut down, so each ends at its next read or write). Safe to call again
  // and without a start; from one thread.
  int stop(int wait_ms);
  // Connections accepted from now on are checked against the phone codes of
  // `phones` as well (null: the shared token alone), and the shared token
  // opens them only while `phones` has it on. Set before start().
  void set_phone_book(PhoneBook* phones) { phones_ = phones; }

  // Shuts down every open connection now; the listener goes on accepting.
  void end_all_connections();
  // Shuts down every open connection, again and again until none is left or
  // `wait_ms` has passed (one accepted meanwhile is ended too). 0 when none
  // is left, -1 at the deadline. Any thread.
  int end_all_and_wait(int wait_ms);

  // Paused: every new connection is accepted and closed at once, until
  // resumed; connections already open go on. The socket stays open, so the
  // port stays ours. Any thread.
  void set_paused(bool paused);
  bool paused();
  // Open connections in the middle of a request (a file being received or
  // sent, a listing being written), so that background reading can wait for
  // them. Any thread.
  int requests_in_progress();
  // Connections open now, each served by its own thread. Any thread.
  int open_connections();

  // Connections refused since receiving was last paused.
  uint64_t refused_while_paused() const { return refused_while_paused_.load(); }
  // Held: refused as while paused, for the program's own reason (the library
  // is being moved), apart from the person's pause, which it neither shows nor
  // changes. Any thread.
  void set_held(bool held) { held_.store(held); }
  bool held() const { return held_.load(); }
  // True after listen() found the port taken by another program.
  bool port_in_use();
  int port() const { return port_; }

 private:
  static void* accept_main(void* self);

  proto::ServerContext& server_;
  Config& config_;
  PairingToken& token_;
  proto::ConnectionEvents* events_;
  PhoneBook* phones_ = nullptr;
  std::unique_ptr<ConnTable> table_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  base::thread::Id accept_thread_{};
  bool accept_running_ = false;
  bool port_in_use_ = false;
  std::atomic<bool> paused_{false};
  std::atomic<bool> held_{false};
  std::atomic<uint64_t> refused_while_paused_{0};
};

}  // namespace tavri::host
