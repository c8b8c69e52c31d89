/*
 * Keeps the waiting line and the byte count under one mutex. Changes that may admit a job wake all
 * waiters, because only the holder of the ticket being served can proceed.
 */
#include "media/memory_budget.h"

#include <unistd.h>

namespace tavri::media {

uint64_t default_memory_budget() {
  constexpr uint64_t kMost = uint64_t{2} << 30;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kMost;
  uint64_t quarter = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 4;
  return quarter < kMost ? quarter : kMost;
}

uint64_t MemoryBudget::draw_ticket() {
  std::lock_guard<std::mutex> g(m_);
  return next_ticket_++;
}

void MemoryBudget::abandon(uint64_t ticket) {
  std::lock_guard<std::mutex> g(m_);
  abandoned_.insert(ticket);
  advance_locked();
  cv_.notify_all();
}

void MemoryBudget::advance_locked() {
  // With serving_ at 3 and tickets 3, 4 and 6 abandoned, this stops at 5 and keeps 6 for later.
  for (auto it = abandoned_.find(serving_); it != abandoned_.end(); it = abandoned_.find(serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
}

void MemoryBudget::release(uint64_t bytes) {
  std::lock_guard<std::mutex> g(m_);
  // Stops at zero, as the unsigned subtraction would otherwise wrap to a huge count.
  used_ = bytes > used_ ? 0 : used_ - bytes;
  cv_.notify_all();
}

}  // namespace tavri::media
