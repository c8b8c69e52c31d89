/*
 * Makes thumbnails away from the threads that ask for them. Callers append paths to a queue under
 * a lock; one worker thread takes the whole queue as a batch and spreads it over short-lived
 * helper threads, which are joined before the next batch is taken. Stopping lets the batch in hand
 * finish and leaves paths still queued unconverted.
 */
#include "host/av_thumb.h"

#include <QDebug>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "media/ffh.h"
#include "media/thumbd_client.h"
#include "store/album_layout.h"

namespace {

// ffh_gen_thumbnail makes the thumb folder when it is missing.
void make_thumbnail(const std::string& path) {
  char thumb[TAVRI_PATH_MAX + 1];
  if (album_thumb_path_of(thumb, sizeof thumb, path.c_str()) < 0) {
    qWarning() << "no thumbnail path for" << path.c_str();
    return;
  }
  ffh_gen_thumbnail(FFH_THUMB_WIDTH, path.c_str(), thumb);
}

// The calling thread works too, so n jobs need n - 1 helpers: 3 paths on 8 cores with no limit set
// give n = 3 and two helpers. hardware_concurrency may return 0, which counts as one core.
void convert_batch(const std::vector<std::string>& batch, int max_jobs) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  int n = max_jobs > 0 ? max_jobs : (cores > 0 ? cores : 1);
  if (n > static_cast<int>(batch.size())) n = static_cast<int>(batch.size());

  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment gives each index to one thread only, so no path is converted twice.
    for (size_t i = next++; i < batch.size(); i = next++) {
      // An exception leaving a helper's function would end the whole process; caught here, it
      // costs one thumbnail.
      try {
        make_thumbnail(batch[i]);
      } catch (const std::exception& e) {
        qWarning() << "thumbnail failed:" << tlog_peer(batch[i].c_str()).c_str() << e.what();
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < n; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: those already running and the caller share the batch.
      break;
    }
  }
  work();
  for (auto& t : helpers) t.join();
}

}  // namespace

struct AVThumb::Impl {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<std::string> queue;
  std::atomic<bool> stop{false};
  std::atomic<int> max_jobs{0};
};

AVThumb::AVThumb() : QThread(nullptr), d_(new Impl) {}

AVThumb* AVThumb::I() {
  static AVThumb* instance = new AVThumb();
  return instance;
}

void AVThumb::add(const char* path) {
  if (path == nullptr) return;
  std::lock_guard<std::mutex> g(d_->lock);
  d_->queue.emplace_back(path);
  d_->wake.notify_one();
}

void AVThumb::stop() {
  d_->stop = true;
  {
    // Taking the lock keeps the wake-up from falling between the worker's test of the flag and its
    // going to sleep, where it would be lost.
    std::lock_guard<std::mutex> g(d_->lock);
    d_->wake.notify_one();
  }
  wait();
}

void AVThumb::set_max_jobs(int n) { d_->max_jobs = n > 0 ? n : 0; }

void AVThumb::run() {
  // The picture helper comes up with the worker, not with the first upload.
  if (!d_->stop) thumbd_start();
  while (!d_->stop) {
    std::vector<std::string> batch;
    {
      std::unique_lock<std::mutex> g(d_->lock);
      d_->wake.wait(g, [&] { return !d_->queue.empty() || d_->stop; });
      if (d_->stop) break;
      // Swapping empties the queue at once, so add() is not held up while the batch is converted.
      batch.swap(d_->queue);
      qDebug() << "vec_wait size:" << static_cast<qulonglong>(batch.size());
    }
    convert_batch(batch, d_->max_jobs);
  }
  qDebug() << "thread thumnail finish";
}
