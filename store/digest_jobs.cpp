/*
 * Computes MD5 digests of stored files and records them in the catalogue from a low-priority
 * background thread. add() queues a job; loop() takes jobs in order, reads each file through
 * digest_stored_file, adds the playing time and records a row. mutex_ guards the queue and the
 * busy and stop flags, and is released while a file is read or the catalogue is flushed, so adding
 * never waits for disk work.
 */
#include "store/digest_jobs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/md5.h"
#include "base/owners.h"
#include "store/album_index.h"
#include "store/album_layout.h"

namespace tavri::store {

namespace {

// linux/ioprio.h is not part of glibc's headers; these are its stable values.
constexpr int kIoprioWhoProcess = 1;  // a thread id names one thread
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
// One read, and so the longest stretch between two looks at the stop flag and two calls of
// on_bytes.
constexpr size_t kPiece = 1 << 20;

// The playing time of a stored media file: the album index's when its record
// belongs to these facts (the upload measured it), else measured now.
int64_t job_playing_time(AlbumIndex& index, media::MediaTools& media, const DigestJob& job, const FileFacts& facts) {
  if (!has_playing_time(job.key.name.c_str())) return 0;
  KnownDuration known;
  FileRecord* rec =
      index.add_file(job.key.owner.c_str(), job.key.access.c_str(), job.key.album.c_str(), job.key.name.c_str());
  if (rec != nullptr) {
    // The three fields are copied under the record's lock so that they belong together; it is
    // released before playing_time runs.
    std::lock_guard<std::mutex> g(rec->lock);
    known = KnownDuration{static_cast<int64_t>(rec->size), rec->mtime_ns, rec->duration};
  }
  return playing_time(media, job.path.c_str(), facts.size, facts.mtime_ns, &known);
}

}  // namespace

int lower_priority_of_this_thread() {
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  int rc = 0;
  // The class sits above the low 13 bits: 3 << 13 is 24576, the idle class with level 0. A failure
  // here does not keep the setpriority call below from being tried.
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift) != 0) rc = -1;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0) rc = -1;
  return rc;
}

// Gives a digest only for content that held still: the facts taken before the first read and after
// the last must agree, or the result is -1. *facts and *md5 are written on success alone.
int digest_stored_file(const std::string& path, FileFacts* facts, std::string* md5,
                       const std::function<void(int64_t)>& on_bytes, const std::atomic<bool>* stop) {
  // O_NOATIME keeps a check from touching every file's access time; it is
  // refused for files of another owner, which are then read without it.
  const std::string top = beneath_of(path.c_str());
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then turns away.
  base::UniqueFd fd(base::fs::open_under(top.c_str(), path.c_str(), O_RDONLY | O_NONBLOCK | O_NOATIME));
  if (!fd.valid() && errno == EPERM) fd.reset(base::fs::open_under(top.c_str(), path.c_str(), O_RDONLY | O_NONBLOCK));
  struct stat before;
  if (!fd.valid() || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return -1;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  base::md5::Context ctx;
  base::md5::init(&ctx);
  std::vector<char> piece(kPiece);
  for (;;) {
    if (stop != nullptr && stop->load()) return -1;
    ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    base::md5::update(&ctx, piece.data(), static_cast<size_t>(n));
    if (on_bytes) on_bytes(n);
  }
  struct stat after;
  if (::fstat(fd.get(), &after) != 0) return -1;
  const FileFacts f = facts_of(before);
  if (!same_facts(f, facts_of(after))) return -1;
  unsigned char digest[16];
  base::md5::finish(&ctx, digest);
  char hex[33];
  base::md5::to_hex(digest, hex);
  *facts = f;
  *md5 = hex;
  return 0;
}

DigestWorker::DigestWorker(std::shared_ptr<Catalogue> catalogue, AlbumIndex& index, media::MediaTools& media)
    : catalogue_(std::move(catalogue)), index_(index), media_(media), thread_([this] { loop(); }) {}

// Jobs still queued are dropped, and a file being read is given up at its next piece. The flag is
// set under the mutex so that the worker cannot miss it between its test and its wait.
DigestWorker::~DigestWorker() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DigestWorker::add(DigestJob job) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DigestWorker::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A stop also ends the wait, so returning does not prove that the queued jobs were recorded.
  idle_.wait(lock, [this] { return stop_ || (queue_.empty() && !busy_); });
}

void DigestWorker::loop() {
  lower_priority_of_this_thread();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    DigestJob job = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released: with the last job taken the queue is empty, and without
    // this flag wait_idle would return while the file is still being read.
    busy_ = true;
    lock.unlock();

    FileFacts facts;
    std::string md5;
    // A job whose file is gone, changed or unreadable is dropped without another try.
    if (digest_stored_file(job.path, &facts, &md5, nullptr, &stop_) == 0) {
      CatalogueRow row;
      row.key = job.key;
      row.facts = facts;
      row.md5 = md5;
      row.arrived_ms = job.arrived_ms;
      row.from_user = job.from_user;
      row.from_address = job.from_address;
      row.duration = job_playing_time(index_, media_, job, facts);
      row.checked_ms = base::clock::wall_ms();
      catalogue_->record_upload(row);
      ++recorded_;
    }

    lock.lock();
    // Three jobs queued together are recorded one after the other and flushed once, after the
    // third.
    if (queue_.empty()) {
      // One commit for a burst of uploads, before the worker counts as idle.
      lock.unlock();
      catalogue_->flush();
      lock.lock();
    }
    busy_ = false;
    // Tested again because a job may have come in during the flush; the worker then goes on
    // without reporting itself idle.
    if (queue_.empty()) idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

}  // namespace tavri::store
