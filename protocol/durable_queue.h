#pragma once
// Makes finished uploads durable off the connection's thread.
//
// A push has no answer, so the phone's next file need not wait for the
// previous file's flush. The connection hands a complete temporary file to a
// small pool of workers and reads the next push at once; a worker then does,
// in this order: the file's times, fsync of the file, rename over raw/NAME,
// fsync of the raw folder, the index record and upload_ended. Nothing is
// visible before its bytes are on disk. Folder fsyncs of one folder that fall
// together are done once for all of them (group commit), never skipped.
//
// Bounded: at most a fixed number of files and bytes wait per connection and
// in all; a hand-over that would pass a bound waits for room, so a slow disk
// slows the phones down instead of growing memory or open descriptors.
//
// While the workers are not started (a queue nobody called start on, the
// unit tests of the request loop among them, or one whose options keep the
// flush on the connection), a hand-over does the same work on the calling
// thread before it returns: the flush on the connection's thread.
//
// One queue per server (proto::ServerContext owns it); it owns its workers
// and joins them when it goes.

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "protocol/connection_events.h"
#include "protocol/upload_result.h"

namespace tavri::media {
class MediaTools;
}

namespace tavri::store {
class AlbumIndex;
}

namespace tavri::proto {

// One complete upload waiting to become durable.
struct DurableFile {
  FILE* fp = nullptr;            // the temporary, open and locked (flock); the queue closes it
  std::string data_dir;          // the data folder both paths lie in: renamed beneath it, no link followed
  std::string tmp_path;          // its hidden name beside raw/
  std::string final_path;        // raw/NAME, which it replaces
  struct timeval times[2] = {};  // access and modification time it gets
  std::string user;
  std::string access;  // the request's "access" value
  std::string album;
  std::string name;
  int64_t length = 0;  // bytes in the file: the announced length
  int conn = -1;       // the connection's socket, as upload_began told it
  uint64_t owner = 0;  // tells the connections apart for the per-connection bound
  ConnectionEvents* events = nullptr;
};

struct DurableQueueLimits {
  // 0: one per core, at least 4 and at most 16 (fsyncs of different files
  // overlap on the disk).
  int workers = 0;
  int files_per_connection = 32;
  int64_t bytes_per_connection = int64_t{128} << 20;
  int files_in_all = 128;
  int64_t bytes_in_all = int64_t{512} << 20;
};

struct DurableQueueOptions {
  DurableQueueLimits limits;
  // True: start() never starts the workers, so every upload is made durable
  // on its connection's thread. For the benchmark that measures the
  // difference.
  bool flush_on_connection = false;
  // Not 0: the fsync of each file fails with this errno, as a disk that ran
  // out of space under the queue would. For tests.
  int fsync_fault = 0;
};

class DurableQueue {
 public:
  // A stopped queue whose files are recorded in `index`, their playing
  // times measured with `media`; both outlive the queue.
  DurableQueue(store::AlbumIndex& index, media::MediaTools& media,
               const DurableQueueOptions& options = DurableQueueOptions());
  // finish(), then stops and joins the workers. REQUIRES: no thread hands
  // over or waits any more.
  ~DurableQueue();
  DurableQueue(const DurableQueue&) = delete;
  DurableQueue& operator=(const DurableQueue&) = delete;

  // The options in force; set_options replaces them. REQUIRES for
  // set_options: before start() and before any hand-over.
  const DurableQueueOptions& options() const;
  void set_options(const DurableQueueOptions& options);

  // Starts the workers with the options' limits (each bound at least 1). A
  // second call, or a call with flush_on_connection, does nothing. 0, or -1
  // when no worker could be started (hand-overs then flush on the caller's
  // thread).
  int start();
  // True once the workers run.
  bool running();

  // Hands `f` over. With the workers running it waits while the bounds are
  // reached, queues the file and returns 0; upload_ended is told later by a
  // worker. Otherwise it makes the file durable now and returns 0 when
  // stored, -1 when not (upload_ended has been told either way).
  int hand_over(DurableFile&& f);

  // Unique, non-zero value for DurableFile::owner. Any thread.
  uint64_t new_owner();

  // Waits until every file queued now whose final path is `path` or lies
  // below the folder `path` is visible or has failed. Files queued later are
  // not waited for, so the wait is bounded by the queue. Any thread.
  void wait_for(const char* path);
  // wait_for of the folder that holds `file_path`.
  void wait_for_beside(const char* file_path);

  // Closes the socket `fd` of a connection whose loop has ended once the
  // files it handed over as `owner` (Connection::queue_owner; 0: none) are
  // durable or failed, at once when none waits. The connection's thread goes
  // at once; the phone sees the close only when everything it sent is
  // stored, and the socket number, which the queue's upload_ended events
  // carry, is not reused before.
  void close_when_durable(int fd, uint64_t owner);

  // Waits until nothing is queued or being made durable (the workers go on
  // for later hand-overs).
  void finish();
  // finish(), then ends and joins the workers: later hand-overs are made
  // durable on their caller's thread until start() runs again.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The result an errno of storing means: a full disk (or a file size or quota
// limit) is something the user can mend; anything else is a write error.
UploadResult failure_of(int err);

}  // namespace tavri::proto
