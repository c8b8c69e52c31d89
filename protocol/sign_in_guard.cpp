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

struct Record {
  int failures = 0;       // since the last right token
  int in_flight = 0;      // checks past their wait whose outcome is not recorded yet
  int64_t last_turn = 0;  // when the latest check of this address was let through
  int64_t last_line = 0;  // when the last log line of this address was written
  int64_t last_seen = 0;  // last check, for evicting idle records
  int unlogged = 0;       // failures since that line
};

struct Table {
  std::mutex lock;
  std::unordered_map<uint32_t, Record> records;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: connection threads may outlive main
  return *t;
}

// The record of `addr`; when the table is full, idle records are dropped
// first, and an address that still finds no room shares the overflow record.
Record& record_of(Table& t, uint32_t addr, int64_t now) {
  auto it = t.records.find(addr);
  if (it != t.records.end()) return it->second;
  if (t.records.size() >= kMaxAddresses) {
    const int64_t idle = 10 * 60 * 1000;
    for (auto i = t.records.begin(); i != t.records.end();) {
      if (i->first != kOverflowKey && now - i->second.last_seen > idle && i->second.in_flight == 0) {
        i = t.records.erase(i);
      } else {
        ++i;
      }
    }
    if (t.records.size() >= kMaxAddresses) return t.records[kOverflowKey];
  }
  return t.records[addr];
}

int64_t delay_after(int failures, const Limits& l) {
  int over = failures - l.auth_free_failures;
  if (over < 0) return 0;
  int64_t d = l.auth_delay_ms;
  for (int i = 0; i < over && d < l.auth_delay_max_ms; ++i) d *= 2;
  return std::min<int64_t>(d, l.auth_delay_max_ms);
}

}  // namespace

bool sign_in_wait_turn(int fd, uint32_t addr) {
  if (addr == 0) return true;
  const Limits& l = current_limits();
  int64_t turn;
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    int64_t now = base::clock::mono_ms();
    Record& r = record_of(t, addr, now);
    r.last_seen = now;
    // Every check under way counts as a failure until it is recorded, so
    // that checks sent on many connections at once wait as if sent one after
    // the other: each takes its turn the delay after the one before it.
    int64_t delay = delay_after(r.failures + r.in_flight, l);
    turn = delay == 0 ? now : std::max(now, r.last_turn + delay);
    r.last_turn = turn;
    r.in_flight++;
  }
  for (;;) {
    int64_t left = turn - base::clock::mono_ms();
    if (left <= 0) return true;
    if (base::net::wait_hangup(fd, static_cast<int>(std::min<int64_t>(left, 1 << 30)))) break;
  }
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  Record& r = record_of(t, addr, base::clock::mono_ms());
  if (r.in_flight > 0) r.in_flight--;
  return false;
}

void sign_in_record(uint32_t addr, bool right, const char* given, long len) {
  if (addr == 0) {
    if (!right) LOG_ERROR("token is error %s", base::log::Peer(given, len).c_str());
    return;
  }
  const Limits& l = current_limits();
  int count = 0;
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    int64_t now = base::clock::mono_ms();
    Record& r = record_of(t, addr, now);
    r.last_seen = now;
    if (r.in_flight > 0) r.in_flight--;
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

void sign_in_record_known(uint32_t addr) {
  if (addr == 0) return;
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  int64_t now = base::clock::mono_ms();
  Record& r = record_of(t, addr, now);
  r.last_seen = now;
  if (r.in_flight > 0) r.in_flight--;
}

void sign_in_reset_for_test() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  t.records.clear();
}

}  // namespace tavri::proto
