#pragma once
// The background thumbnail worker: one thread that makes the 90-pixel thumbnail
// of every finished upload (<album>/raw/NAME -> <album>/thumb/NAME.jpg, by
// thumb_path_of), with the media tools it is given. When it starts it starts
// the picture thumbnail helper tavri-thumbd too (media/thumbd_client.h).

#include <memory>

namespace tavri::media {
class MediaTools;
}

namespace tavri::host {

class ThumbnailWorker {
 public:
  // `media` outlives the worker. Not started.
  explicit ThumbnailWorker(media::MediaTools& media);
  // Stops the worker and joins its thread (conversions already running
  // finish first).
  ~ThumbnailWorker();
  ThumbnailWorker(const ThumbnailWorker&) = delete;
  ThumbnailWorker& operator=(const ThumbnailWorker&) = delete;

  // Starts the worker's thread, which starts the picture helper and then
  // converts what is added. Once; a second call does nothing. 0, or -1 when
  // the thread cannot be started.
  int start();
  // True from start() until the thread has ended.
  bool running();

  // Queues a copy of `path` (null is ignored) and wakes the worker; returns at once.
  // Any thread.
  void add(const char* path);
  // Asks the worker to stop without waiting: the queued paths and those of
  // the current batch not begun yet are dropped (the next start's scan or a
  // phone's next request makes those thumbnails), and nothing added later is
  // converted. Conversions already running finish. Any thread.
  void request_stop();
  // request_stop(), then waits until the thread has ended, at most `wait_ms`
  // (-1: until it has), and joins it. True when it has ended (at once when
  // the thread never started or has already stopped), false when a
  // conversion was still running at the deadline (the destructor joins it
  // then): its temporary thumbnail (".thumb-*") is left to the next start's
  // scan if the program ends meanwhile.
  bool stop(int wait_ms = -1);
  // Waits until nothing is queued and no conversion runs, at most `wait_ms`.
  // True when idle (at once when the worker does not run). Any thread.
  bool wait_idle(int wait_ms);
  // Largest number of conversions of one batch that run at once; 0 (the
  // default) means one per CPU core. Takes effect with the next batch. Any thread.
  void set_max_jobs(int n);

 private:
  void run();

  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace tavri::host
