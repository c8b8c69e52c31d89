#pragma once
// The background thumbnail worker: one QThread that makes the 90-pixel thumbnail
// of every finished upload (<album>/raw/NAME -> <album>/thumb/NAME.jpg, by
// thumb_path_of). When it starts it starts the picture thumbnail helper
// tavri-thumbd too (media/thumbd_client.h), which then lives as long as the
// program.

#include <QThread>

namespace tavri::host {

class ThumbnailWorker : public QThread {
  Q_OBJECT
 public:
  // The single instance, created on first call (thread-safe).
  static ThumbnailWorker* instance();

  // Queues a copy of `path` (null is ignored) and wakes the worker; returns at once.
  // Any thread.
  void add(const char* path);
  // Sets the stop flag, wakes the worker and waits until run() has returned.
  // Returns at once when the thread never started or has already stopped.
  void stop();
  // Largest number of conversions of one batch that run at once; 0 (the
  // default) means one per CPU core. Takes effect with the next batch. Any thread.
  void set_max_jobs(int n);

 protected:
  void run() override;

 private:
  ThumbnailWorker();
  struct Impl;
  Impl* d_;  // lives as long as the process
};

}  // namespace tavri::host
