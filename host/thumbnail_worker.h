#pragma once
// The background thumbnail worker: one QThread that makes the 90-pixel thumbnail
// of every finished upload (<album>/raw/NAME -> <album>/thumb/NAME.jpg, by
// thumb_path_of), with the MediaTools it is given. When it starts it starts
// that object's picture thumbnail helper tavri-thumbd too
// (media/thumbd_client.h).

#include <QThread>

namespace tavri::media {
class MediaTools;
}

namespace tavri::host {

class ThumbnailWorker : public QThread {
  Q_OBJECT
 public:
  // The program's worker, created on first call (thread-safe) with the
  // server's MediaTools (Server::media).
  static ThumbnailWorker* instance();

  // A worker that converts with `media`, which must outlive it. Not started.
  explicit ThumbnailWorker(media::MediaTools& media);
  // stop(), then frees what the worker holds.
  ~ThumbnailWorker() override;

  // Queues a copy of `path` (null is ignored) and wakes the worker; returns at once.
  // Any thread.
  void add(const char* path);
  // Asks the worker to stop without waiting: the queued paths and those of
  // the current batch not begun yet are dropped (the next start's scan or a
  // phone's next request makes those thumbnails), and nothing added later is
  // converted. Conversions already running finish. Any thread.
  void request_stop();
  // request_stop(), then waits until run() has returned, at most `wait_ms`
  // (-1: until it has). True when it has returned (at once when the thread
  // never started or has already stopped), false when a conversion was still
  // running at the deadline: its temporary thumbnail (".thumb-*") is then left
  // to the next start's scan if the program ends meanwhile.
  bool stop(int wait_ms = -1);
  // Waits until nothing is queued and no conversion runs, at most `wait_ms`.
  // True when idle (at once when the worker does not run). Any thread.
  bool wait_idle(int wait_ms);
  // Largest number of conversions of one batch that run at once; 0 (the
  // default) means one per CPU core. Takes effect with the next batch. Any thread.
  void set_max_jobs(int n);

 protected:
  void run() override;

 private:
  struct Impl;
  Impl* d_;
};

}  // namespace tavri::host
