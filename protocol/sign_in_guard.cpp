#include "protocol/sign_in_guard.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/log.h"
#include "base/net.h"
#include "base/thread.h"
#include "protocol/conn_limits.h"

namespace tavri::proto {

namespace {

constexpr size_t kMaxAddresses = 65536;
constexpr uint32_t kOverflowKey = 0xffffffffu;  // 255.255.255.255 never connects
// How often a waiting check that is not next looks whether it has become so.
constexpr int64_t kRecheckMs = 200;

int64_t delay_after(int failures, const Limits& l) {
  int over = failures - l.auth_free_failures;
  if (over < 0) return 0;
  int64_t d = l.auth_delay_ms;
  for (int i = 0; i < over && d < l.auth_delay_max_ms; ++i) d *= 2;
  return std::min<int64_t>(d, l.auth_delay_max_ms);
}

// When the next check of a record with these counts may be let through:
// the delay after the latest one, every check under way counted as a
// failure until it is recorded.
int64_t next_turn(int failures, int in_check, int64_t last_turn, const Limits& l) {
  int64_t delay = delay_after(failures + in_check, l);
  return delay == 0 ? 0 : last_turn + delay;
}

}  // namespace

// The key of `addr`'s record, made when missing; when the table is full, idle
// records are dropped first, and an address that still finds no room shares
// the overflow record.
uint32_t SignInGuard::key_of(uint32_t addr, int64_t now) {
  if (records_.count(addr) != 0) return addr;
  if (records_.size() >= kMaxAddresses) {
    const int64_t idle = 10 * 60 * 1000;
    for (auto i = records_.begin(); i != records_.end();) {
      const Record& r = i->second;
      if (i->first != kOverflowKey && now - r.last_seen > idle && r.in_check == 0 && r.waiting.empty()) {
        i = records_.erase(i);
      } else {
        ++i;
      }
    }
    if (records_.size() >= kMaxAddresses) {
      records_[kOverflowKey];
      return kOverflowKey;
    }
  }
  records_[addr];
  return addr;
}

// One turn at a time per address, however many connections its checks come
// on, in the order the checks came: the oldest waiting check goes at its
// spaced turn, and any check goes once it has waited the maximum delay (all
// older ones have then waited at least as long, so they go too). A check
// whose peer goes away while it waits is dropped without counting as a
// failure and without holding back the ones behind it.
bool SignInGuard::wait_turn(int fd, uint32_t addr) {
  if (addr == 0) return true;
  const Limits& l = limits_;
  auto turn_of = [&l](const Record& r) { return next_turn(r.failures, r.in_check, r.last_turn, l); };
  auto let_through = [](Record& r, int64_t now) {
    r.in_check++;
    r.last_turn = now;
  };
  const int64_t longest = std::max(0, l.auth_delay_max_ms);
  uint32_t key;
  uint64_t ticket;
  int64_t since;
  {
    std::lock_guard<std::mutex> g(lock_);
    int64_t now = base::clock::mono_ms();
    key = key_of(addr, now);
    Record& r = records_[key];
    r.last_seen = now;
    if (r.waiting.empty() && now >= turn_of(r)) {
      let_through(r, now);
      return true;
    }
    if (r.waiting.size() >= kMaxWaiting) return false;
    ticket = ++r.tickets;
    since = now;
    r.waiting.push_back({ticket, since});
  }
  auto find = [ticket](Record& r) {
    return std::find_if(r.waiting.begin(), r.waiting.end(),
                        [ticket](const Record::Waiter& w) { return w.ticket == ticket; });
  };
  for (;;) {
    int64_t wait;
    {
      std::lock_guard<std::mutex> g(lock_);
      int64_t now = base::clock::mono_ms();
      Record& r = records_[key];
      auto mine = find(r);
      if (mine == r.waiting.end()) return false;
      const bool first = mine == r.waiting.begin();
      const int64_t turn = turn_of(r);
      const int64_t deadline = since + longest;
      if ((first && now >= turn) || now >= deadline) {
        r.waiting.erase(mine);
        let_through(r, now);
        return true;
      }
      wait = deadline - now;
      if (first) wait = std::min(wait, turn - now);
      wait = std::min(wait, kRecheckMs);
    }
    if (base::net::wait_hangup(fd, static_cast<int>(std::max<int64_t>(wait, 1)))) break;
  }
  std::lock_guard<std::mutex> g(lock_);
  Record& r = records_[key];
  auto mine = find(r);
  if (mine != r.waiting.end()) r.waiting.erase(mine);
  return false;
}

void SignInGuard::record(uint32_t addr, bool right, const char* given, long len) {
  if (addr == 0) {
    if (!right) LOG_ERROR("token is error %s", base::log::Peer(given, len).c_str());
    return;
  }
  const Limits& l = limits_;
  int count = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    int64_t now = base::clock::mono_ms();
    Record& r = records_[key_of(addr, now)];
    r.last_seen = now;
    if (r.in_check > 0) r.in_check--;
    if (right) {
      r.failures = 0;
      return;
    }
    if (r.failures < 0x7fffffff) r.failures++;
    r.unlogged++;
    if (r.last_line != 0 && now - r.last_line < l.log_interval_ms) return;
    r.last_line = now;
    count = r.unlogged;
    r.unlogged = 0;
  }
  if (count == 1) {
    LOG_ERROR("token is error %s", base::log::Peer(given, len).c_str());
  } else {
    char ip[16] = "";
    base::net::format_ipv4(addr, ip, sizeof ip);
    LOG_ERROR("token is error %s (%d failed checks from %s since the previous line)",
              base::log::Peer(given, len).c_str(), count, ip);
  }
}

void SignInGuard::record_known(uint32_t addr) {
  if (addr == 0) return;
  std::lock_guard<std::mutex> g(lock_);
  int64_t now = base::clock::mono_ms();
  Record& r = records_[key_of(addr, now)];
  r.last_seen = now;
  if (r.in_check > 0) r.in_check--;
}

}  // namespace tavri::proto
