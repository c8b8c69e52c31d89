#pragma once
// The media services of one program: playing times and thumbnails. No Qt
// here. One per program, made by its main (through the host's session) and
// handed by reference to whatever measures or thumbnails a file.
//
// Pictures are thumbnailed by the helper process tavri-thumbd (libvips;
// media/thumbd_client.h), videos by the system's ffmpeg program
// (media/ffmpeg_runner.h); playing times are read by the helper too
// (libavformat; media/video_probe.h): no picture or video decoder or demuxer
// runs inside the calling process, which links neither.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "media/thumb_size.h"  // kThumbWidth
#include "media/thumbd_client.h"

namespace tavri::media {

struct MediaSettings {
  // Time limit of one helper job or ffmpeg child in milliseconds; <= 0 the
  // default (60000).
  long job_timeout_ms = 0;
  // The helper's memory budget in MiB; <= 0 the helper's default.
  long helper_memory_mb = 0;
};

// The settings named by the texts of the environment variables
// TAVRI_THUMB_TIMEOUT_MS (`timeout_text`: the time limit when it holds a
// positive number) and TAVRI_THUMB_MEMORY_MB (`memory_text`: the memory
// budget when it holds a number of at least 16). Either may be null (not
// set): the default then. A memory text that is no such number leaves the
// default too and appends one line saying so, without a newline, to
// `*warnings` (when not null), for the caller's log. A timeout text that is
// no positive number is ignored without a word.
MediaSettings media_settings_from(const char* timeout_text, const char* memory_text, std::string* warnings);

class MediaTools {
 public:
  explicit MediaTools(const MediaSettings& settings = MediaSettings());
  // Kills and reaps the helper process it runs. REQUIRES: no call runs.
  ~MediaTools();
  MediaTools(const MediaTools&) = delete;
  MediaTools& operator=(const MediaTools&) = delete;

  // Playing time in whole seconds: the container's duration in
  // microseconds, (duration + 5000) / 1000000, so a time 5 ms or less short
  // of a whole second counts as that second. 0 for a null path, a path that
  // is no regular file or cannot be opened for reading (a symbolic link is
  // not followed), a file the helper does not open as an allowed container
  // (both print "error open <path>!" on standard output), a file whose
  // streams cannot be read ("error find video, <path>"), an unknown
  // duration, or a probe that failed in the helper (time limit, crash, no
  // helper).
  //
  // This process only opens the file (read-only, its access time left) and
  // hands the descriptor to the helper, which reads nothing else: no
  // playlist, concatenation list or data reference in the file can make it
  // open another file or a URL. Why a file got no playing time is logged.
  // Any thread.
  int video_duration_s(const char* path);
  // video_duration_s of `path` reached beneath the folder `top`
  // (base::fs::open_under): no link below `top` is followed.
  // video_duration_s(path) is this with the folder of `path` as `top`.
  int video_duration_under(const char* top, const char* path);

  // Makes a `width`-pixel-wide JPEG thumbnail of `src` at `dst`. 0 on
  // success, non-zero on failure; `dst` is then absent or the older complete
  // thumbnail.
  //
  // The folder of `dst` is created when missing. The source goes to the
  // thumbnail helper first (see make_picture_thumb in media/picture_thumb.h
  // for the sizes: those of ffmpeg's "scale=WIDTH:-1"), which writes a hidden
  // temporary beside `dst` that is renamed over `dst`. What the helper does
  // not read as a picture (a video, a broken picture, a picture that ended
  // the helper, or no helper at all) goes once to ffmpeg (run_ffmpeg_fd, by
  // the descriptor opened here: only the video containers phones record and
  // single JPEG or PNG pictures, with the demuxer forced, so that no
  // playlist makes ffmpeg read another file; anything else gets no thumbnail
  // and a log line), except a source whose extension is "heif" or "heic"
  // (any case) and whose first bytes are not a JPEG or PNG signature: ffmpeg
  // reads no HEIF, so that is a HEIF failure ("Could not read HEIF file: ..."
  // on standard error). A picture still running at the time limit fails
  // without a second try.
  //
  // A picture the helper refuses before decoding it (more than 250
  // megapixels, or more memory than the helper's whole budget) gets no
  // thumbnail and no ffmpeg run either: -1 (1 when it is HEIF, as above), and
  // a log line.
  //
  // Results: 0; -1 for a null argument, a source that cannot be opened as a
  // regular file, the time limit, a picture too large, or an output that
  // cannot be written; 1 for a HEIF failure; else run_ffmpeg_fd's result.
  //
  // Jobs for different destinations run in parallel. A call for a
  // destination whose job is running (in this object) waits for that job and
  // returns its result instead of converting again. Any thread.
  //
  // `src` and `dst` lie below the folder `top` (the data folder) and are
  // reached beneath it (base::fs::open_under): no link below `top` is
  // followed, the source is read and the output written by descriptor only
  // (the helper and ffmpeg get descriptors, the temporary output is made
  // with openat(2) beneath the folder of `dst` and renamed there), so a
  // folder swapped for a link during the job cannot make it read or write
  // anything outside `top`. A path on the way that is a link: -1.
  int make_thumbnail(int width, const char* top, const char* src, const char* dst);
  // make_thumbnail with the longest folder that holds both `src` and `dst`
  // as `top`.
  int make_thumbnail(int width, const char* src, const char* dst);

  // Starts the helper process ahead of the first job (HelperPool::start). 0,
  // or -1. Any thread.
  int start_helper();

  // Time limit of one job in milliseconds: an ffmpeg child, or a picture or a
  // playing time in the helper, still running after it is killed and the job
  // fails. Taken by the jobs that start after the call; `ms` <= 0 restores
  // the default (60000). Any thread.
  void set_job_timeout_ms(long ms);
  long job_timeout_ms() const;
  // The helper's memory budget in MiB (HelperPool::set_memory_mb), taken by
  // the next helper started; <= 0 the helper's default. Any thread.
  void set_helper_memory_mb(long mb);
  long helper_memory_mb() const;

  // Number of video_duration_s calls that opened a file and asked the helper
  // for its playing time.
  unsigned long probe_count() const { return probes_; }
  // Number of make_thumbnail calls that converted (the rest waited for a
  // running job for the same destination).
  unsigned long thumb_job_count() const { return thumb_jobs_; }
  // Number of make_thumbnail calls that waited for a running job for the
  // same destination instead of converting.
  unsigned long thumb_shared_count() const { return shared_; }
  // Number of ffmpeg children started.
  unsigned long ffmpeg_run_count() const { return ffmpeg_runs_; }
  // Number of helper processes started, and the pid of the running one (-1
  // when none runs).
  unsigned long helper_start_count() { return helper_.start_count(); }
  pid_t helper_pid() { return helper_.pid(); }
  // Full path of the helper program, or "" when it is not where it belongs.
  const char* helper_program() const { return helper_.program(); }
  // The helper process and its jobs, for a caller that runs a job itself.
  HelperPool& helper() { return helper_; }

 private:
  // One running job per destination; later callers for it wait for its result.
  struct Job {
    bool done = false;
    int result = 0;
    std::condition_variable cv;
  };

  int convert(int width, const char* top, const char* src, const char* dst);

  HelperPool helper_;
  std::atomic<unsigned long> probes_{0};
  std::atomic<unsigned long> shared_{0};
  std::atomic<unsigned long> thumb_jobs_{0};
  std::atomic<unsigned long> ffmpeg_runs_{0};
  std::mutex jobs_lock_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // guarded by jobs_lock_
};

}  // namespace tavri::media
