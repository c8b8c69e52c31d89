#pragma once
// Slows guessing of the pairing token. Failed token checks (by "auth" or by a
// request's "token") are counted per peer address; once an address has failed
// Limits::auth_free_failures times, each further check from it waits its
// turn first, the turns spaced by a delay that doubles with every failure up to
// auth_delay_max_ms. One check is let through per turn whatever the number
// of connections it comes on (checks under way count as failures), so
// parallel connections from one address gain little. The checks of an address
// are served in the order they came, and none waits longer than
// auth_delay_max_ms from its arrival: a check whose wait has reached that is
// let through even before its spaced turn. So whatever else an address
// sends, the right token from it is answered within the maximum delay; a
// check closed while it waits is not counted and holds nobody up. A right
// token from the address clears its count. Other addresses are never slowed.
//
// Failures are logged as one error line per address per log interval: the
// first failure writes "token is error VALUE" (VALUE escaped and bounded), and
// the first failure after the interval writes that line again with the number
// of failures since the previous line and the address.
//
// Address 0 (a connection without an IPv4 peer, e.g. a socketpair) is not
// counted or slowed, and every failure of it is logged.
//
// Any thread; each guard keeps its own bounded table: when it is full, new
// addresses share one record (and are slowed together).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace tavri::proto {

struct Limits;

class SignInGuard {
 public:
  // Slows checks as `limits` says (auth_free_failures, auth_delay_ms,
  // auth_delay_max_ms, log_interval_ms), read at every check; `limits`
  // outlives the guard.
  explicit SignInGuard(const Limits& limits) : limits_(limits) {}
  SignInGuard(const SignInGuard&) = delete;
  SignInGuard& operator=(const SignInGuard&) = delete;

  // Waits until the next token check of `addr` may be looked at: at once
  // for an address that is not slowed, else after every earlier check of the
  // address went and its spaced turn came, or auth_delay_max_ms after the
  // call at the latest. True then; false when the peer closed (or shut down
  // its sending side), reset or the server shut down the connection `fd`
  // while it waited, or when the address already has kMaxWaiting checks
  // waiting: the check is then not made and nothing is answered.
  bool wait_turn(int fd, uint32_t addr);

  // Checks of one address that may wait at once; a further one is refused.
  static constexpr size_t kMaxWaiting = 256;

  // Records the outcome of a token check from `addr`, made after wait_turn
  // let it through (every such check is recorded once); `given` (len bytes,
  // may be null) is the value presented, used only for the log line of a
  // failure.
  void record(uint32_t addr, bool right, const char* given, long len);

  // Records a check from `addr` that presented a code this server gave out
  // but did not accept (an ended code, or a phone code with another user
  // key): the peer is a known phone, so the check is neither counted as a
  // failure nor clears the failures counted before.
  void record_known(uint32_t addr);

 private:
  struct Record {
    int failures = 0;       // since the last right token
    int in_check = 0;       // checks let through whose outcome is not recorded yet
    int64_t last_turn = 0;  // when the latest check of this address was let through
    struct Waiter {
      uint64_t ticket;
      int64_t since;  // arrival
    };
    std::deque<Waiter> waiting;  // the checks waiting for a turn, oldest first
    uint64_t tickets = 0;        // the last ticket given
    int64_t last_line = 0;       // when the last log line of this address was written
    int64_t last_seen = 0;       // last check, for evicting idle records
    int unlogged = 0;            // failures since that line
  };
  // REQUIRES: lock_ held.
  uint32_t key_of(uint32_t addr, int64_t now);

  const Limits& limits_;
  std::mutex lock_;
  std::unordered_map<uint32_t, Record> records_;
};

}  // namespace tavri::proto
