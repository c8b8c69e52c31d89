#pragma once
// The memory budget of the thumbnail helper tavri-thumbd: how many bytes of
// decoded pictures its jobs may hold at once. Only the helper links this.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace tavri::media {

// The default budget: a quarter of the machine's memory, at most 2 GiB.
uint64_t default_memory_budget();

// Grants bytes to jobs so that the jobs in flight never hold more than the
// budget together. Jobs are admitted in the order of their tickets, drawn as
// they arrive, so a large picture is not passed over for ever by a stream of
// small ones. Any thread.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total) : total_(total) {}

  uint64_t total() const { return total_; }

  // A job's place in line. Every ticket drawn is given to acquire or to
  // abandon exactly once.
  uint64_t draw_ticket();

  // Takes `bytes` of the budget for the job holding `ticket`, waiting until
  // every earlier ticket has been admitted or abandoned and the bytes fit
  // beside the bytes granted and not yet released. `on_wait` is called once,
  // before the wait, when the job cannot start at once. false, at once and
  // without waiting (the ticket is then abandoned), when `bytes` is more
  // than the whole budget: such a job never fits.
  template <typename OnWait>
  bool acquire(uint64_t ticket, uint64_t bytes, OnWait on_wait);
  // Gives back bytes an acquire took.
  void release(uint64_t bytes);
  // Gives up a ticket whose job needs no memory of the budget (no picture,
  // or it failed before its header was read): the line moves past it.
  void abandon(uint64_t ticket);

 private:
  // REQUIRES: m_ held. Moves the line past abandoned tickets.
  void advance_locked();

  const uint64_t total_;
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t used_ = 0;
  uint64_t next_ticket_ = 0;  // the next ticket drawn
  uint64_t serving_ = 0;      // the ticket admitted next
  std::set<uint64_t> abandoned_;
};

template <typename OnWait>
bool MemoryBudget::acquire(uint64_t ticket, uint64_t bytes, OnWait on_wait) {
  if (bytes > total_) {
    abandon(ticket);
    return false;
  }
  std::unique_lock<std::mutex> lk(m_);
  auto fits = [&] { return serving_ == ticket && used_ + bytes <= total_; };
  if (!fits()) {
    lk.unlock();
    on_wait();
    lk.lock();
    cv_.wait(lk, fits);
  }
  used_ += bytes;
  ++serving_;
  advance_locked();
  // The next in line may fit beside this one.
  cv_.notify_all();
  return true;
}

}  // namespace tavri::media
