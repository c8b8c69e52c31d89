#include "host/thumbnail_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "media/media_tools.h"
#include "media/thumbd_client.h"
#include "store/album_layout.h"

namespace tavri::host {

// The worker's progress lines (batches taken, the thread's end), for a person
// who asks: QT_LOGGING_RULES="tavri.worker.debug=true" (off by default).
const base::log::Category lcWorker{"tavri.worker"};

namespace {

// make_thumbnail makes the thumb folder when it is missing; source and
// thumbnail are reached beneath the data folder.
void make_thumbnail(media::MediaTools& media, const std::string& path) {
  char thumb[store::kPathMax + 1];
  if (store::thumb_path_of(thumb, sizeof thumb, path.c_str()) < 0) {
    base::log::warning("no thumbnail path for %s", base::log::Peer(path.c_str()).c_str());
    return;
  }
  media.make_thumbnail(media::kThumbWidth, store::beneath_of(path.c_str()).c_str(), path.c_str(), thumb);
}

void convert_one(media::MediaTools& media, const std::string& path) {
  try {
    make_thumbnail(media, path);
  } catch (const std::exception& e) {
    base::log::warning("thumbnail failed: %s %s", base::log::Peer(path.c_str()).c_str(), e.what());
  }
}

}  // namespace

struct ThumbnailWorker::Impl {
  explicit Impl(media::MediaTools& m) : media(m) {}
  media::MediaTools& media;
  std::mutex lock;
  std::condition_variable wake;
  std::vector<std::string> queue;
  std::atomic<bool> stop{false};
  std::atomic<int> max_jobs{0};
  bool converting = false;  // guarded by `lock`
  std::condition_variable idle;
  std::thread thread;
  bool started = false;  // guarded by `lock`
  bool ended = false;    // guarded by `lock`: run() has returned
  std::condition_variable done;

  // Converts `batch` with up to max_jobs (0: one per core) threads. A thread
  // that runs out of paths takes what has been queued meanwhile as its next
  // batch (unless a stop was asked for), so a path never waits for the
  // slowest conversion of an earlier batch while a thread is free. Returns
  // when every path it took is done; after a stop, when the conversions
  // already begun are (the other paths are dropped).
  void convert(std::vector<std::string> batch);
};

void ThumbnailWorker::Impl::convert(std::vector<std::string> batch) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  const int n = max_jobs > 0 ? max_jobs.load() : (cores > 0 ? cores : 1);

  std::mutex pass_lock;  // guards the fields below; never held with `lock`
  std::deque<std::string> paths(batch.begin(), batch.end());
  std::vector<std::thread> threads;
  int running = 1;  // the calling thread works too

  std::function<void()> work;
  // REQUIRES: pass_lock held, called by a working thread that takes one of
  // the waiting paths next. Starts a thread for each other waiting path, up
  // to n threads in all (every running thread is busy).
  auto add_threads = [&] {
    int want = std::min(n, running + static_cast<int>(paths.size()) - 1);
    while (running < want) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        return;
      }
      ++running;
    }
  };
  work = [&] {
    for (;;) {
      std::string path;
      {
        std::unique_lock<std::mutex> g(pass_lock);
        // A stop drops the paths not begun: the next start's scan or a
        // phone's next request makes those thumbnails.
        if (stop) paths.clear();
        if (paths.empty()) {
          g.unlock();
          std::vector<std::string> more;
          {
            std::lock_guard<std::mutex> q(lock);
            if (!stop && !queue.empty()) {
              more.swap(queue);
              base::log::debug(lcWorker, "vec_wait size: %llu", static_cast<unsigned long long>(more.size()));
            }
          }
          g.lock();
          if (more.empty() && paths.empty()) {
            --running;
            return;
          }
          paths.insert(paths.end(), more.begin(), more.end());
          add_threads();
        }
        path = std::move(paths.front());
        paths.pop_front();
      }
      convert_one(media, path);
    }
  };
  {
    std::lock_guard<std::mutex> g(pass_lock);
    add_threads();
  }
  work();
  for (;;) {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(pass_lock);
      if (threads.empty()) break;
      t = std::move(threads.back());
      threads.pop_back();
    }
    t.join();
  }
}

ThumbnailWorker::ThumbnailWorker(media::MediaTools& media) : d_(new Impl(media)) {}

ThumbnailWorker::~ThumbnailWorker() {
  request_stop();
  if (d_->thread.joinable()) d_->thread.join();
}

int ThumbnailWorker::start() {
  std::lock_guard<std::mutex> g(d_->lock);
  if (d_->started) return 0;
  try {
    d_->thread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    LOG_ERROR("cannot start the thumbnail worker: %s", e.what());
    return -1;
  }
  d_->started = true;
  d_->ended = false;
  return 0;
}

bool ThumbnailWorker::running() {
  std::lock_guard<std::mutex> g(d_->lock);
  return d_->started && !d_->ended;
}

void ThumbnailWorker::add(const char* path) {
  if (path == nullptr) return;
  std::lock_guard<std::mutex> g(d_->lock);
  d_->queue.emplace_back(path);
  d_->wake.notify_one();
}

void ThumbnailWorker::request_stop() {
  std::lock_guard<std::mutex> g(d_->lock);
  d_->stop = true;
  d_->queue.clear();
  d_->wake.notify_one();
}

bool ThumbnailWorker::stop(int wait_ms) {
  request_stop();
  {
    std::unique_lock<std::mutex> g(d_->lock);
    if (!d_->started) return true;
    auto ended = [&] { return d_->ended; };
    if (wait_ms < 0) {
      d_->done.wait(g, ended);
    } else if (!d_->done.wait_for(g, std::chrono::milliseconds(wait_ms), ended)) {
      return false;
    }
  }
  if (d_->thread.joinable()) d_->thread.join();
  return true;
}

bool ThumbnailWorker::wait_idle(int wait_ms) {
  if (!running()) return true;
  std::unique_lock<std::mutex> g(d_->lock);
  return d_->idle.wait_for(g, std::chrono::milliseconds(wait_ms),
                           [&] { return (d_->queue.empty() && !d_->converting) || d_->stop; });
}

void ThumbnailWorker::set_max_jobs(int n) { d_->max_jobs = n > 0 ? n : 0; }

void ThumbnailWorker::run() {
  // The picture helper comes up with the worker, not with the first upload.
  if (!d_->stop) d_->media.start_helper();
  while (!d_->stop) {
    std::vector<std::string> batch;
    {
      std::unique_lock<std::mutex> g(d_->lock);
      d_->wake.wait(g, [&] { return !d_->queue.empty() || d_->stop; });
      if (d_->stop) break;
      batch.swap(d_->queue);
      d_->converting = true;
      base::log::debug(lcWorker, "vec_wait size: %llu", static_cast<unsigned long long>(batch.size()));
    }
    d_->convert(std::move(batch));
    {
      std::lock_guard<std::mutex> g(d_->lock);
      d_->converting = false;
    }
    d_->idle.notify_all();
  }
  base::log::debug(lcWorker, "thread thumnail finish");
  {
    std::lock_guard<std::mutex> g(d_->lock);
    d_->ended = true;
  }
  d_->done.notify_all();
}

}  // namespace tavri::host
