#pragma once
// The memory budget of the thumbnail helper tavri-thumbd: how many bytes of
// decoded pictures its jobs may hold at once. Only the helper links this.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavri::media {

// The default budget: a quarter of the machine's memory, at most 2 GiB.
uint64_t default_memory_budget();

// Grants bytes to jobs so that the jobs in flight never hold more than the
// budget together. Jobs are admitted in the order they ask, so a large
// picture is not passed over for ever by a stream of small ones. Any thread.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total) : total_(total) {}

  uint64_t total() const { return total_; }

  // Takes `bytes` of the budget, waiting until they fit beside the bytes
  // granted and not yet released, and until every job that asked earlier has
  // been admitted. `on_wait` (may be null) is called once, before the wait,
  // when the job cannot start at once. false, at once and without waiting,
  // when `bytes` is more than the whole budget: such a job never fits.
  template <typename OnWait>
  bool acquire(uint64_t bytes, OnWait on_wait);
  bool acquire(uint64_t bytes) {
    return acquire(bytes, [] {});
  }
  // Gives back bytes an acquire took.
  void release(uint64_t bytes);

  // Bytes granted now, and the most granted at once so far.
  uint64_t in_use();
  uint64_t peak();

 private:
  const uint64_t total_;
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
  uint64_t next_ticket_ = 0;  // the next asker's place in line
  uint64_t serving_ = 0;      // the place in line admitted next
};

template <typename OnWait>
bool MemoryBudget::acquire(uint64_t bytes, OnWait on_wait) {
  if (bytes > total_) return false;
  std::unique_lock<std::mutex> lk(m_);
  const uint64_t ticket = next_ticket_++;
  auto fits = [&] { return serving_ == ticket && used_ + bytes <= total_; };
  if (!fits()) {
    lk.unlock();
    on_wait();
    lk.lock();
    cv_.wait(lk, fits);
  }
  used_ += bytes;
  if (used_ > peak_) peak_ = used_;
  ++serving_;
  // The next in line may fit beside this one.
  cv_.notify_all();
  return true;
}

}  // namespace tavri::media
