/*
 * Keeps a count per address under one mutex and hands it out when a line is due.
 */
#include "protocol/peer_lines.h"

namespace tavri::proto {

namespace {

constexpr size_t kMaxAddresses = 4096;
constexpr uint32_t kOverflowKey = 0xffffffffu;  // 255.255.255.255 never connects

}  // namespace

int PeerLines::count(uint32_t addr, int64_t now_ms, int interval_ms) {
  std::lock_guard<std::mutex> g(lock_);
  if (entries_.count(addr) == 0 && entries_.size() >= kMaxAddresses) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Entries with unlogged events stay, since erasing them would lose their count.
      bool quiet =
          it->first != kOverflowKey && it->second.unlogged == 0 && now_ms - it->second.last_line >= interval_ms;
      it = quiet ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= kMaxAddresses) addr = kOverflowKey;
  }
  Entry& e = entries_[addr];
  if (e.unlogged < 0x7fffffff) e.unlogged++;
  // Zero means no line yet; with interval 60000, events at 1000, 2000 and 61000 return 1, 0 and 2.
  if (e.last_line != 0 && now_ms - e.last_line < interval_ms) return 0;
  e.last_line = now_ms;
  int n = e.unlogged;
  e.unlogged = 0;
  return n;
}

}  // namespace tavri::proto
