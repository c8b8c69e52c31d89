/*
 * Makes thumbnails with ffmpeg and reads video durations with libavformat. A request enters at
 * ffh_gen_thumbnail(), where the first caller for a destination does the work and callers arriving
 * meanwhile wait for its result. convert() chooses the route: HEIF pictures pass through an
 * intermediate file in a private temporary folder, everything else goes straight to ffmpeg. The
 * job map is shared by all threads under g_jobs_lock, and the folder is made once, when first
 * needed.
 */
#include "media/ffh.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/bounded_copy.h"
#include "base/tget_file.h"
#include "base/tlog.h"
#include "media/ffmpeg_runner.h"
#include "media/heif_thumbnailer.h"

namespace {

std::atomic<unsigned long> g_probes{0};
std::atomic<unsigned long> g_shared{0};

struct InputClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

// One running job per destination; later callers for it wait for its result.
struct Job {
  // Both fields are read and written under g_jobs_lock, the mutex that `cv` waits with.
  bool done = false;
  int result = 0;
  std::condition_variable cv;
};
std::mutex g_jobs_lock;
std::map<std::string, std::shared_ptr<Job>>& jobs() {
  static auto* m = new std::map<std::string, std::shared_ptr<Job>>();
  return *m;
}

char g_tmp_dir[4096];
std::once_flag g_tmp_once;

// rmdir removes only an empty folder, so a leftover intermediate file keeps it in place.
void remove_tmp_dir() { ::rmdir(g_tmp_dir); }

void make_tmp_dir() {
  const char* base = std::getenv("TMPDIR");
  // A relative TMPDIR would depend on the working directory, so only an absolute one is used.
  if (base == nullptr || base[0] != '/') base = "/tmp";
  char tmpl[sizeof g_tmp_dir];
  if (tformat(tmpl, sizeof tmpl, "%s/tavri-thumbs-XXXXXX", base) < 0 || ::mkdtemp(tmpl) == nullptr) {
    TLOG_ERROR("cannot create a private temporary folder in %s: %s", base, std::strerror(errno));
    // g_tmp_dir stays empty, which ffh_tmp_dir() turns into null; call_once does not try again.
    return;
  }
  tcopy(g_tmp_dir, tmpl);
  std::atexit(remove_tmp_dir);
}

// "IMG.HEIC" gives "heic" and a path without a dot gives an empty string; only ASCII letters are
// lowered.
std::string lower_extension(const char* path) {
  const char* dot = std::strrchr(path, '.');
  std::string ext;
  if (dot == nullptr) return ext;
  for (const char* p = dot + 1; *p; ++p) ext += static_cast<char>((*p >= 'A' && *p <= 'Z') ? *p - 'A' + 'a' : *p);
  return ext;
}

bool starts_as_jpeg_or_png(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char b[8] = {0};
  ssize_t n = ::read(fd, b, sizeof b);
  ::close(fd);
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return true;
  return n == 8 && std::memcmp(b, png, 8) == 0;
}

int convert_heif(int width, const char* src, const char* dst) {
  const char* dir = ffh_tmp_dir();
  if (dir == nullptr) return 1;
  char inter[4096];
  if (tformat(inter, sizeof inter, "%s/y4m-XXXXXX.y4m", dir) < 0) {
    TLOG_ERROR("temporary path too long in %s", tlog_peer(dir).c_str());
    return 1;
  }
  // The 4 is the length of ".y4m", which follows the replaced X's; the unique name keeps
  // simultaneous conversions apart.
  int fd = ::mkostemps(inter, 4, O_CLOEXEC);
  if (fd < 0) {
    TLOG_ERROR("cannot create an intermediate file in %s: %s", tlog_peer(dir).c_str(), std::strerror(errno));
    return 1;
  }
  ::close(fd);
  int r = heif_thumbnailer(width, src, inter);
  if (r == 0) r = ffh_run_ffmpeg(width, inter, dst);
  ::unlink(inter);
  return r;
}

int convert(int width, const char* src, const char* dst) {
  std::string ext = lower_extension(src);
  // A picture named .heic that really holds JPEG or PNG data skips the HEIF decoder.
  if ((ext == "heif" || ext == "heic") && !starts_as_jpeg_or_png(src)) return convert_heif(width, src, dst);
  return ffh_run_ffmpeg(width, src, dst);
}

}  // namespace

void ffh_init() {
  av_log_set_level(AV_LOG_ERROR);
  avformat_network_init();
}

int ffh_get_video_duration(const char* path) {
  if (path == nullptr) return 0;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path, nullptr, nullptr) != 0) {
    std::printf("error open %s!\n", tlog_peer(path).c_str());
    std::fflush(stdout);
    return 0;
  }
  std::unique_ptr<AVFormatContext, InputClose> ctx(raw);
  ++g_probes;
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0) {
    std::printf("error find video, %s\n", tlog_peer(path).c_str());
    std::fflush(stdout);
    return 0;
  }
  if (ctx->duration == AV_NOPTS_VALUE) return 0;
  // The duration is in microseconds and is cut to whole seconds after adding 5 ms: 9,996,000 gives
  // 10, while 9,990,000 gives 9.
  return static_cast<int>((static_cast<int64_t>(ctx->duration) + 5000) / 1000000);
}

unsigned long ffh_probe_count() { return g_probes; }

unsigned long ffh_thumb_shared_count() { return g_shared; }

const char* ffh_tmp_dir() {
  std::call_once(g_tmp_once, make_tmp_dir);
  return g_tmp_dir[0] ? g_tmp_dir : nullptr;
}

int ffh_gen_thumbnail(int width, const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  if (!tget_is_dir_exists(dst)) tget_mkdir(dst);

  std::shared_ptr<Job> job;
  {
    std::unique_lock<std::mutex> lock(g_jobs_lock);
    auto it = jobs().find(dst);
    if (it != jobs().end()) {
      // This reference keeps the Job alive after the working thread erases it from the map. The
      // key is the destination alone, so a waiter gets the running job's result whatever its own
      // width and source.
      std::shared_ptr<Job> running = it->second;
      ++g_shared;
      running->cv.wait(lock, [&] { return running->done; });
      return running->result;
    }
    job = std::make_shared<Job>();
    jobs().emplace(dst, job);
  }

  // Stays -1 when convert() throws a std::exception; the job is still completed below, so waiters
  // are not left hanging.
  int r = -1;
  try {
    r = convert(width, src, dst);
  } catch (const std::exception& e) {
    TLOG_ERROR("thumbnail of %s failed: %s", tlog_peer(src).c_str(), e.what());
  }

  std::lock_guard<std::mutex> lock(g_jobs_lock);
  job->result = r;
  job->done = true;
  // Erased under the same lock that sets `done`, so a later caller starts a fresh conversion and
  // never meets a finished job.
  jobs().erase(dst);
  job->cv.notify_all();
  return r;
}
