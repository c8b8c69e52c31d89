#pragma once
// What the listener knows of a connection: whether it is idle, and whether it
// has signed in, for the listener that makes room for a new connection when
// the server holds its cap, ends a connection that has not signed in in time,
// and keeps the cap of such connections per address.
//
// Idle means between requests: the loop waits for the first byte of the next
// request and holds nothing of one (no header bytes, no body in transfer).
// The connection's thread moves the mark between idle and busy; the listener
// only ever turns an idle mark into ended, and then shuts the socket down. The
// one atomic word makes the two race-free: a connection whose request begins
// at the moment the listener picks it either stays busy (the listener looks
// elsewhere) or finds itself ended (the loop ends before it reads the request).
//
// Signed in means the connection presented a right code, or was served a
// plain GET as a trusted address's. Until then the listener may end it busy
// or idle (end_unsigned); a second atomic word makes that race-free with
// the moment it signs in in the same way.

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

  // Connection thread: it presented a code and waits for the sign-in turn of
  // its address (protocol/sign_in_guard.h), which bounds that wait itself.
  void set_checking() {
    int v = kUnsigned;
    trust_.compare_exchange_strong(v, kChecking);
  }
  // Connection thread: it signed in. False when the listener ended it first.
  bool set_signed_in() {
    int v = trust_.load();
    while (v == kUnsigned || v == kChecking) {
      if (trust_.compare_exchange_weak(v, kSigned)) return true;
    }
    return v == kSigned;
  }
  // Listener: marks the connection ended, busy or idle, while it has not
  // signed in. True when it did (the caller then shuts its socket down), false
  // when it has signed in or was ended already.
  bool end_unsigned() {
    int v = trust_.load();
    while (v == kUnsigned || v == kChecking) {
      if (trust_.compare_exchange_weak(v, kCut)) {
        state_.store(kEnded);
        return true;
      }
    }
    return false;
  }
  bool signed_in() const { return trust_.load() == kSigned; }
  // Waiting for its sign-in turn (set_checking), not signed in yet.
  bool checking() const { return trust_.load() == kChecking; }

 private:
  static constexpr int64_t kBusy = -1;
  static constexpr int64_t kEnded = -2;
  // >= 0: idle since that millisecond; kBusy; kEnded. A new connection is
  // busy until its loop first waits: it has not been served yet.
  std::atomic<int64_t> state_{kBusy};
  static constexpr int kUnsigned = 0;
  static constexpr int kChecking = 1;
  static constexpr int kSigned = 2;
  static constexpr int kCut = 3;  // ended by end_unsigned
  // kUnsigned, kChecking, kSigned or kCut.
  std::atomic<int> trust_{kUnsigned};
};

}  // namespace tavri::proto
