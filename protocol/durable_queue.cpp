#include "protocol/durable_queue.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/owners.h"
#include "media/media_tools.h"
#include "store/album_index.h"
#include "store/album_layout.h"
#include "store/playing_time.h"

namespace tavri::proto {

namespace {

const char* error_text(int err, char* buf, size_t cap) { return strerror_r(err, buf, cap); }

// Both times at once, at microsecond resolution; values the system cannot take
// leave the file's own times. A time the phone did not give (or gave as 0)
// stays the time the file arrived.
void apply_times(int fd, const struct timeval (&times)[2]) {
  struct timespec ts[2];
  for (int i = 0; i < 2; ++i) {
    if (times[i].tv_usec < 0 || times[i].tv_usec > 999999) return;
    ts[i].tv_sec = times[i].tv_sec;
    ts[i].tv_nsec = static_cast<long>(times[i].tv_usec) * 1000;
    if (times[i].tv_sec == 0 && times[i].tv_usec == 0) ts[i].tv_nsec = UTIME_OMIT;
  }
  futimens(fd, ts);
}

// Group commit of folder fsyncs. Each rename into a folder takes a number;
// one fsync started after renames up to N covers all of them, so a worker
// whose rename is covered by an fsync that began after it need not start its
// own. At most one fsync per folder runs at a time; renames that arrive
// meanwhile are covered by the next one.
class FolderSyncs {
 public:
  // 0 when the entry of the rename just made in `folder` is durable, else
  // the errno of the fsync that covered it.
  int sync_after_rename(const std::string& folder) {
    std::unique_lock<std::mutex> g(lock_);
    State& s = folders_[folder];
    s.users++;
    const uint64_t mine = ++s.renamed;
    int result = 0;
    for (;;) {
      if (s.synced >= mine) break;
      if (s.failed_upto >= mine) {
        result = s.failed_err;
        break;
      }
      if (s.busy) {
        changed_.wait(g);
        continue;
      }
      s.busy = true;
      const uint64_t upto = s.renamed;
      g.unlock();
      int rc = base::fs::fsync_folder(folder);
      int err = rc == 0 ? 0 : (errno != 0 ? errno : EIO);
      g.lock();
      s.busy = false;
      if (rc == 0) {
        s.synced = upto;
      } else {
        s.failed_upto = upto;
        s.failed_err = err;
      }
      changed_.notify_all();
    }
    // With no user left every rename of the folder is settled: the numbers
    // may start again.
    if (--s.users == 0) folders_.erase(folder);
    return result;
  }

 private:
  struct State {
    int users = 0;
    bool busy = false;
    uint64_t renamed = 0;
    uint64_t synced = 0;
    uint64_t failed_upto = 0;
    int failed_err = 0;
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::unordered_map<std::string, State> folders_;
};

void tell_ended(const DurableFile& f, UploadResult result) {
  if (f.events == nullptr) return;
  const char* slash = strrchr(f.final_path.c_str(), '/');
  const char* name = slash != nullptr ? slash + 1 : f.final_path.c_str();
  f.events->upload_ended(f.conn, f.user.c_str(), store::access_folder(f.access.c_str()), f.album.c_str(), name,
                         f.length, result, result == UploadResult::kStored ? f.final_path.c_str() : nullptr);
}

// The temporary is closed already: only its name is left to remove.
UploadResult fail_closed(const DurableFile& f, UploadResult reason) {
  base::fs::unlink_under(f.data_dir.c_str(), f.tmp_path.c_str());
  tell_ended(f, reason);
  return reason;
}

UploadResult fail_open(DurableFile& f, UploadResult reason) {
  std::fclose(f.fp);
  f.fp = nullptr;
  return fail_closed(f, reason);
}

// What making a file durable needs of its queue.
struct Durability {
  store::AlbumIndex& index;
  media::MediaTools& media;
  FolderSyncs& syncs;
  int fsync_fault;
};

// Times, fsync, rename, folder fsync, index record, upload_ended: the one
// way a complete temporary becomes raw/NAME, on whichever thread runs it.
UploadResult make_durable(const Durability& d, DurableFile& f) {
  char err[128];
  int fd = fileno(f.fp);
  apply_times(fd, f.times);
  const int fault = d.fsync_fault;
  if (fault != 0 || fsync(fd) != 0) {
    int e = fault != 0 ? fault : errno;
    LOG_ERROR("fsync %s error %d %s", base::log::Peer(f.tmp_path.c_str()).c_str(), e, error_text(e, err, sizeof(err)));
    return fail_open(f, failure_of(e));
  }
  struct stat st {};
  int64_t mtime_ns = 0;
  if (fstat(fd, &st) == 0) mtime_ns = store::mtime_ns(st);
  FILE* fp = f.fp;
  f.fp = nullptr;
  if (std::fclose(fp) != 0) {
    int e = errno;
    LOG_ERROR("close %s error %d %s", base::log::Peer(f.tmp_path.c_str()).c_str(), e, error_text(e, err, sizeof(err)));
    return fail_closed(f, failure_of(e));
  }
  // A link at raw/NAME is replaced, never written through.
  if (base::fs::rename_under(f.data_dir.c_str(), f.tmp_path.c_str(), f.final_path.c_str()) != 0) {
    int e = errno;
    LOG_ERROR("rename %s to %s error %d %s", base::log::Peer(f.tmp_path.c_str()).c_str(),
              base::log::Peer(f.final_path.c_str()).c_str(), e, error_text(e, err, sizeof(err)));
    return fail_closed(f, failure_of(e));
  }
  int e = d.syncs.sync_after_rename(base::fs::parent_of(f.final_path));
  if (e != 0) {
    LOG_ERROR("fsync folder of %s error %d %s", base::log::Peer(f.final_path.c_str()).c_str(), e,
              error_text(e, err, sizeof(err)));
    UploadResult r = failure_of(e);
    tell_ended(f, r);
    return r;
  }

  const char* path = f.final_path.c_str();
  const int64_t duration = store::playing_time(d.media, path, f.length, mtime_ns, nullptr);
  d.index.record_placed(f.user.c_str(), f.access.c_str(), f.album.c_str(), f.final_path,
                        static_cast<uint64_t>(f.length), mtime_ns, duration);
  tell_ended(f, UploadResult::kStored);
  return UploadResult::kStored;
}

struct Job {
  DurableFile file;
  uint64_t seq = 0;
  bool running = false;
};

struct OwnerLoad {
  int files = 0;
  int64_t bytes = 0;
  int close_fd = -1;  // the ended connection's socket, closed with its last file
};

}  // namespace

class DurableQueue::Impl {
 public:
  Impl(store::AlbumIndex& index, media::MediaTools& media, const DurableQueueOptions& options)
      : index_(index), media_(media), options_(options) {}

  ~Impl() { stop(); }

  void stop() {
    finish();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopping_ = true;
      running_ = false;
      workers.swap(workers_);
    }
    work_.notify_all();
    for (std::thread& t : workers) t.join();
  }

  const DurableQueueOptions& options() const { return options_; }
  void set_options(const DurableQueueOptions& options) {
    std::lock_guard<std::mutex> g(lock_);
    options_ = options;
  }

  Durability durability() { return Durability{index_, media_, syncs_, options_.fsync_fault}; }

  uint64_t new_owner() { return next_owner_.fetch_add(1); }

  int start() {
    std::lock_guard<std::mutex> g(lock_);
    if (running_ || options_.flush_on_connection) return 0;
    stopping_ = false;
    limits_ = options_.limits;
    if (limits_.workers < 1) {
      const int cores = static_cast<int>(std::thread::hardware_concurrency());
      limits_.workers = cores < 4 ? 4 : cores > 16 ? 16 : cores;
    }
    if (limits_.files_per_connection < 1) limits_.files_per_connection = 1;
    if (limits_.files_in_all < 1) limits_.files_in_all = 1;
    if (limits_.bytes_per_connection < 1) limits_.bytes_per_connection = 1;
    if (limits_.bytes_in_all < 1) limits_.bytes_in_all = 1;
    // Workers take no signal: the programs' handlers run on their own threads.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int started = 0;
    for (int i = 0; i < limits_.workers; ++i) {
      try {
        workers_.emplace_back(&Impl::work, this);
        started++;
      } catch (const std::system_error& e) {
        LOG_ERROR("cannot start a durability worker: %s", e.what());
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    running_ = started > 0;
    return running_ ? 0 : -1;
  }

  bool running() {
    std::lock_guard<std::mutex> g(lock_);
    return running_;
  }

  // False when the workers do not run: the caller then flushes itself.
  bool push(DurableFile&& f) {
    std::unique_lock<std::mutex> g(lock_);
    if (!running_) return false;
    const int64_t bytes = f.length;
    // A file larger than a bound still goes once nothing else waits under it.
    room_.wait(g, [&] {
      const OwnerLoad& o = owners_[f.owner];
      bool owner_room =
          o.files == 0 || (o.files < limits_.files_per_connection && o.bytes + bytes <= limits_.bytes_per_connection);
      bool all_room = files_ == 0 || (files_ < limits_.files_in_all && bytes_ + bytes <= limits_.bytes_in_all);
      return owner_room && all_room;
    });
    std::unique_ptr<Job> job(new Job);
    job->file = std::move(f);
    job->seq = ++seq_;
    OwnerLoad& o = owners_[job->file.owner];
    o.files++;
    o.bytes += bytes;
    files_++;
    bytes_ += bytes;
    jobs_.push_back(std::move(job));
    work_.notify_one();
    return true;
  }

  void wait_for(const std::string& path) {
    std::unique_lock<std::mutex> g(lock_);
    uint64_t last = 0;
    for (const auto& j : jobs_) {
      if (below(j->file.final_path, path)) last = j->seq;
    }
    if (last == 0) return;
    done_.wait(g, [&] {
      for (const auto& j : jobs_) {
        if (j->seq <= last && below(j->file.final_path, path)) return false;
      }
      return true;
    });
  }

  // False when `owner` has nothing queued: the caller closes the socket.
  bool close_later(int fd, uint64_t owner) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = owners_.find(owner);
    if (it == owners_.end() || it->second.files <= 0) return false;
    it->second.close_fd = fd;
    return true;
  }

  void finish() {
    std::unique_lock<std::mutex> g(lock_);
    done_.wait(g, [&] { return jobs_.empty(); });
  }

 private:
  // `file` is `path` itself or lies below the folder `path`.
  static bool below(const std::string& file, const std::string& path) {
    if (path.empty() || file.compare(0, path.size(), path) != 0) return false;
    return file.size() == path.size() || file[path.size()] == '/' || path.back() == '/';
  }

  // The oldest waiting job that no older job (waiting or running) shares its
  // final path with: two versions of one name land in the order they came.
  // REQUIRES: lock_ held.
  Job* next_runnable() {
    for (size_t i = 0; i < jobs_.size(); ++i) {
      Job* j = jobs_[i].get();
      if (j->running) continue;
      bool blocked = false;
      for (size_t k = 0; k < i && !blocked; ++k) blocked = jobs_[k]->file.final_path == j->file.final_path;
      if (!blocked) return j;
    }
    return nullptr;
  }

  void work() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      Job* job = nullptr;
      work_.wait(g, [&] { return stopping_ || (job = next_runnable()) != nullptr; });
      if (job == nullptr) return;
      job->running = true;
      const Durability d = durability();
      g.unlock();
      make_durable(d, job->file);
      g.lock();
      remove(job);
    }
  }

  // REQUIRES: lock_ held.
  void remove(Job* job) {
    const uint64_t owner = job->file.owner;
    const int64_t bytes = job->file.length;
    auto it = owners_.find(owner);
    if (it != owners_.end()) {
      it->second.files--;
      it->second.bytes -= bytes;
      if (it->second.files <= 0) {
        if (it->second.close_fd >= 0) ::close(it->second.close_fd);
        owners_.erase(it);
      }
    }
    files_--;
    bytes_ -= bytes;
    for (auto j = jobs_.begin(); j != jobs_.end(); ++j) {
      if (j->get() == job) {
        jobs_.erase(j);
        break;
      }
    }
    room_.notify_all();
    done_.notify_all();
    // A job of the same name may have become runnable.
    work_.notify_all();
  }

  store::AlbumIndex& index_;
  media::MediaTools& media_;
  DurableQueueOptions options_;
  FolderSyncs syncs_;
  std::atomic<uint64_t> next_owner_{1};
  std::vector<std::thread> workers_;
  bool stopping_ = false;

  std::mutex lock_;
  std::condition_variable work_;  // a job may be runnable
  std::condition_variable room_;  // a bound may have room
  std::condition_variable done_;  // a job has ended
  std::deque<std::unique_ptr<Job>> jobs_;
  std::map<uint64_t, OwnerLoad> owners_;
  DurableQueueLimits limits_;
  int files_ = 0;
  int64_t bytes_ = 0;
  uint64_t seq_ = 0;
  bool running_ = false;
};

DurableQueue::DurableQueue(store::AlbumIndex& index, media::MediaTools& media, const DurableQueueOptions& options)
    : impl_(new Impl(index, media, options)) {}

DurableQueue::~DurableQueue() = default;

const DurableQueueOptions& DurableQueue::options() const { return impl_->options(); }

void DurableQueue::set_options(const DurableQueueOptions& options) { impl_->set_options(options); }

int DurableQueue::start() { return impl_->start(); }

bool DurableQueue::running() { return impl_->running(); }

int DurableQueue::hand_over(DurableFile&& f) {
  if (impl_->push(std::move(f))) return 0;
  return make_durable(impl_->durability(), f) == UploadResult::kStored ? 0 : -1;
}

uint64_t DurableQueue::new_owner() { return impl_->new_owner(); }

void DurableQueue::wait_for(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  impl_->wait_for(path);
}

void DurableQueue::wait_for_beside(const char* file_path) {
  if (file_path == nullptr) return;
  impl_->wait_for(base::fs::parent_of(file_path));
}

void DurableQueue::close_when_durable(int fd, uint64_t owner) {
  if (fd < 0) return;
  if (owner != 0 && impl_->close_later(fd, owner)) return;
  ::close(fd);
}

void DurableQueue::finish() { impl_->finish(); }

void DurableQueue::stop() { impl_->stop(); }

UploadResult failure_of(int err) {
  return err == ENOSPC || err == EFBIG || err == EDQUOT ? UploadResult::kDiskFull : UploadResult::kWriteFailed;
}

}  // namespace tavri::proto
