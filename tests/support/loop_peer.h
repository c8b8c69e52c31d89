#pragma once
// The phone's side of one connection served by the real request loop
// (serve_connection) on its own thread: for unit tests of the protocol without a
// tavri-server process.
//
// Typical use:
//   TestServer server;   // tests/support/test_server.h
//   LoopPeer c(server.context, [&](Connection* ctx) { copy(ctx->token, kToken); set_data_folder(ctx, data.c_str()); });
//   ASSERT_TRUE(c.ok());
//   c.send(block);
//   bool closed = false;
//   std::string answer = c.read_to_close(&closed);   // the loop ended the connection
//
// Every wait is bounded (kLoopPeerWaitSeconds), so a loop that never answers
// fails the test instead of hanging it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/owners.h"
#include "protocol/connection.h"

using namespace tavri;

// The longest a LoopPeer read waits for the loop, in seconds.
constexpr int kLoopPeerWaitSeconds = 60;

// How the two ends are connected: an AF_UNIX socketpair, or loopback TCP
// (127.0.0.1), where splice(2) and resets behave as with a phone.
enum class LoopLink { kUnix, kTcp };

// A connected pair of close-on-exec sockets: *phone and *server. False (and
// the owners left empty or partly set) when a socket call fails.
bool loop_connected_pair(LoopLink link, base::UniqueFd* phone, base::UniqueFd* server);

// Sends all of `bytes` on `fd` (no SIGPIPE). False when the peer is gone.
bool loop_send_all(int fd, const std::string& bytes);

// One read of what `fd` delivers within `seconds`: the bytes, or "" when the
// peer closed, reset or sent nothing in time. *closed (when given) is set to
// whether the connection ended.
std::string loop_read_some(int fd, int seconds, bool* closed = nullptr);

// Everything `fd` delivers until the peer closes or `seconds` run out;
// *closed (when given) says whether it closed. A non-zero `stop_after` ends
// reading as soon as that many bytes have arrived.
std::string loop_read_to_close(int fd, int seconds, bool* closed = nullptr, size_t stop_after = 0);

class LoopPeer {
 public:
  // Connects a pair over `link`, gives the server end a zeroed context of
  // `server` (which outlives the peer) with a 4096-byte buffer (fd, buf and
  // size set), lets `setup` fill in the rest (token, callbacks, data folder,
  // peer address...) and starts serve_connection on its own thread. When the
  // loop returns, the thread shuts down and closes the server end. ok() is
  // false when the pair could not be made.
  LoopPeer(proto::ServerContext& server, const std::function<void(proto::Connection*)>& setup,
           LoopLink link = LoopLink::kUnix);
  // finish().
  ~LoopPeer();
  LoopPeer(const LoopPeer&) = delete;
  LoopPeer& operator=(const LoopPeer&) = delete;

  bool ok() const { return phone_.valid(); }
  // The phone's socket (-1 once finished or dropped).
  int fd() const { return phone_.get(); }

  bool send(const std::string& bytes) { return loop_send_all(phone_.get(), bytes); }
  // One bounded read; see loop_read_some.
  std::string read_some(bool* closed = nullptr) { return loop_read_some(phone_.get(), kLoopPeerWaitSeconds, closed); }
  // Everything until the loop closes (bounded); see loop_read_to_close.
  std::string read_to_close(bool* closed = nullptr, size_t stop_after = 0) {
    return loop_read_to_close(phone_.get(), kLoopPeerWaitSeconds, closed, stop_after);
  }
  // Half-closes the phone's sending side: the loop sees end of stream.
  void shutdown_write();

  // The phone stops sending, reads what is left until the loop closes
  // (bounded), and goes; returns those bytes once the loop has ended.
  // Does nothing (returns "") when already finished.
  std::string finish();
  // The phone goes away at once (with a TCP reset when `reset`); returns once
  // the loop has ended.
  void drop(bool reset = false);

  // Whether serve_connection has returned.
  bool ended() const { return ended_.load(); }
  // The loop's context; read it only after finish() or drop().
  const proto::Connection& context() const { return ctx_; }

 private:
  void join();

  base::UniqueFd phone_;
  std::vector<char> buf_;
  proto::Connection ctx_{};
  std::thread loop_;
  std::atomic<bool> ended_{false};
};
