#pragma once
// The server side of the thumbnail helper tavri-thumbd. No Qt here.
//
// One helper process per HelperPool (one per MediaTools), started on first
// use and restarted on the next job after it dies; it runs up to one
// thumbnail per CPU core at once and, beside them, a few probes of playing
// times, and keeps its decoded pictures within a memory budget
// (HelperPool::set_memory_mb). The helper is found beside the program:
// <folder of this executable>/../lib/tavri-assistant/tavri-thumbd, in the
// build tree as when installed.

#include <sys/types.h>

#include <memory>
#include <string>

#include "media/thumbd_wire.h"

namespace tavri::media {

enum HelperOutcome {
  kHelperReplied,   // `*reply` holds the helper's answer
  kHelperTimedOut,  // the job ran past the time limit; the helper was killed
  kHelperCrashed,   // the helper died running this job on its own
  kNoHelper,        // the helper cannot be found or started
};

// Full path of the helper program beside this executable, or "" when it is
// not where it belongs (or cannot be run). Any thread.
std::string find_helper_program();

// The helper process of one MediaTools and the jobs it runs there. Any
// thread may call any method, several at once; the destructor requires that
// no call runs.
class HelperPool {
 public:
  // Finds the helper program (helper_program) and takes the settings of the
  // first helper: `job_timeout_ms` (set_job_timeout_ms) and `memory_mb`
  // (set_memory_mb). Starts nothing.
  HelperPool(long job_timeout_ms, long memory_mb);
  // Kills and reaps the helper this pool runs, if any.
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // Runs one thumbnail job in the helper: the picture open for reading at
  // `src_fd`, the JPEG written into the empty, writable `out_fd` (both stay
  // the caller's; their offsets are reset per attempt). Blocks until the job
  // is answered or its time limit (job_timeout_ms as each attempt starts,
  // counted from the moment the helper takes the job) has passed; then the
  // helper is killed.
  //
  // A helper that dies while the job runs beside others is restarted and the
  // job is tried again once, alone, so that a second death names its cause;
  // a job that ends the helper alone is not tried again (kHelperCrashed).
  // Jobs that were running when the helper was killed for another job's time
  // limit are tried again as before.
  HelperOutcome run_thumbnail(int width, int src_fd, int out_fd, HelperReply* reply);

  // Reads the playing time of the media file open for reading at `src_fd`
  // (it stays the caller's; the helper reads it at offsets of its own and
  // leaves its file offset alone) in the helper: `*reply` then holds
  // kProbeDone with `duration_us`, or why not (media/video_probe.h). Same time
  // limit, restart, retry and outcomes as run_thumbnail.
  HelperOutcome run_probe(int src_fd, HelperReply* reply);

  // Starts the helper now unless it runs, so that the first picture does not
  // wait for it. 0, or -1 when it cannot be started (jobs then try again).
  int start();

  // Time limit of one job in milliseconds, taken by each attempt as it
  // starts; `ms` <= 0 restores the default (60000).
  void set_job_timeout_ms(long ms);
  long job_timeout_ms() const;

  // The memory budget of the helper's thumbnails in MiB (tavri-thumbd
  // --memory-mb; media/memory_budget.h), taken by the next helper started; 0
  // (also for mb <= 0) leaves the helper's default, a quarter of the
  // machine's memory and at most 2 GiB.
  void set_memory_mb(long mb);
  long memory_mb() const;

  // Pid of the running helper, or -1 when none runs.
  pid_t pid();
  // Number of helper processes this pool has started.
  unsigned long start_count();
  // Full path of the helper program, or "" when it is not where it belongs.
  const char* program() const;

  // What the pool holds: the helper's process and socket, the jobs in
  // flight, the settings and the counters.
  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace tavri::media
