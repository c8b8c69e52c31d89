#pragma once
// Whether a connection is idle, for the listener that ends an idle connection
// to make room for a new one when the server holds its cap of connections.
//
// Idle means between requests: the loop waits for the first byte of the next
// request and holds nothing of one (no header bytes, no body in transfer).
// The connection's thread moves the mark between idle and busy; the listener
// only ever turns an idle mark into ended, and then shuts the socket down. The
// one atomic word makes the two race-free: a connection whose request begins
// at the moment the listener picks it either stays busy (the listener looks
// elsewhere) or finds itself ended (the loop ends before it reads the request).

#include <atomic>
#include <cstdint>

namespace tavri::proto {

class IdleMark {
 public:
  // Connection thread: idle from `now_ms` (monotonic) on. Does nothing once
  // ended.
  void set_idle(int64_t now_ms) {
    int64_t v = state_.load();
    while (v != kEnded && !state_.compare_exchange_weak(v, now_ms < 0 ? 0 : now_ms)) {
    }
  }
  // Connection thread: a request begins. False when the listener ended the
  // connection while it was idle: the loop must end without reading on.
  bool set_busy() {
    int64_t v = state_.load();
    while (v != kEnded) {
      if (state_.compare_exchange_weak(v, kBusy)) return true;
    }
    return false;
  }
  // Listener: marks the connection ended when it is idle. True when it did
  // (the caller then shuts its socket down), false when it is busy or already
  // ended.
  bool end_if_idle() {
    int64_t v = state_.load();
    while (v >= 0) {
      if (state_.compare_exchange_weak(v, kEnded)) return true;
    }
    return false;
  }
  // Since when (monotonic ms) the connection is idle; -1 while busy or ended.
  int64_t idle_since() const {
    int64_t v = state_.load();
    return v >= 0 ? v : -1;
  }

 private:
  static constexpr int64_t kBusy = -1;
  static constexpr int64_t kEnded = -2;
  // >= 0: idle since that millisecond; kBusy; kEnded. A new connection is
  // busy until its loop first waits: it has not been served yet.
  std::atomic<int64_t> state_{kBusy};
};

}  // namespace tavri::proto
