#include "media/media_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/fs.h"
#include "base/log.h"
#include "base/owners.h"
#include "media/ffmpeg_runner.h"
#include "media/thumb_output.h"

namespace tavri::media {

namespace {

// The texts of the environment variables are the user's: parsed whole, as
// decimal numbers.
bool whole_number(const char* text, long* value) {
  if (text == nullptr) return false;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *value = v;
  return true;
}

std::string lower_extension(const char* path) {
  const char* dot = std::strrchr(path, '.');
  std::string ext;
  if (dot == nullptr) return ext;
  for (const char* p = dot + 1; *p; ++p) ext += static_cast<char>((*p >= 'A' && *p <= 'Z') ? *p - 'A' + 'a' : *p);
  return ext;
}

bool starts_as_jpeg_or_png(int fd) {
  unsigned char b[8] = {0};
  ssize_t n = ::pread(fd, b, sizeof b, 0);
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return true;
  return n == 8 && std::memcmp(b, png, 8) == 0;
}

// A regular file beneath `top` opened for reading, for the helper or ffmpeg.
// Opened without blocking, so a FIFO or device put in its place cannot hold
// the job, and without touching its access time, which the upload set to the
// phone's. The descriptor, or -1 with errno set (EINVAL when the path names
// no regular file, ELOOP for a link on the way).
int open_regular(const char* top, const char* path) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  base::UniqueFd fd(base::fs::open_under(top, path, flags | O_NOATIME));
  // O_NOATIME is for the file's owner (or a privileged process) only.
  if (!fd.valid() && errno == EPERM) fd.reset(base::fs::open_under(top, path, flags));
  if (!fd.valid()) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int now = ::fcntl(fd.get(), F_GETFL);
  if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

// The source of a thumbnail; a failure is logged.
int open_source(const char* top, const char* src) {
  int fd = open_regular(top, src);
  if (fd >= 0) return fd;
  if (errno == EINVAL) {
    LOG_ERROR("not a regular file: %s", base::log::Peer(src).c_str());
  } else {
    LOG_ERROR("cannot open %s: %s", base::log::Peer(src).c_str(), std::strerror(errno));
  }
  return -1;
}

// The folder of `dst` beneath `top`, made when missing (every folder on the
// way made or opened beneath the one above it), open for *at calls; `name`
// gets the last component of `dst`. -1 (logged) when it cannot be reached
// without a link or made.
int open_output_folder(const char* top, const char* dst, std::string* name) {
  const std::string folder = base::fs::parent_of(dst);
  const char* slash = std::strrchr(dst, '/');
  *name = slash == nullptr ? std::string(dst) : std::string(slash + 1);
  if (name->empty() || *name == "." || *name == "..") {
    LOG_ERROR("no thumbnail path: %s", base::log::Peer(dst).c_str());
    return -1;
  }
  base::UniqueFd fd(base::fs::open_under(top, folder.c_str(), O_PATH | O_DIRECTORY));
  if (!fd.valid() && errno == ENOENT && base::fs::make_folders_under(top, folder.c_str()) == 0) {
    fd.reset(base::fs::open_under(top, folder.c_str(), O_PATH | O_DIRECTORY));
  }
  if (!fd.valid()) {
    LOG_ERROR("no thumbnail in %s: %s", base::log::Peer(folder.c_str()).c_str(),
              errno == ELOOP ? "the folder is a symbolic link" : std::strerror(errno));
    return -1;
  }
  return fd.release();
}

// The longest folder that holds both `a` and `b` ("/" or "." at least).
std::string common_folder(const char* a, const char* b) {
  std::string fa = base::fs::parent_of(a);
  const std::string fb = base::fs::parent_of(b);
  while (!base::fs::is_within(fb, fa)) {
    const std::string up = base::fs::parent_of(fa);
    if (up == fa) break;
    fa = up;
  }
  return fa;
}

}  // namespace

MediaSettings media_settings_from(const char* timeout_text, const char* memory_text, std::string* warnings) {
  MediaSettings s;
  long ms = 0;
  if (whole_number(timeout_text, &ms) && ms > 0) s.job_timeout_ms = ms;
  if (memory_text != nullptr) {
    long mb = 0;
    if (whole_number(memory_text, &mb) && mb >= 16) {
      s.helper_memory_mb = mb;
    } else if (warnings != nullptr) {
      if (!warnings->empty()) warnings->push_back('\n');
      *warnings += "TAVRI_THUMB_MEMORY_MB is no number of MiB of at least 16: ";
      *warnings += base::log::Peer(memory_text).c_str();
    }
  }
  return s;
}

MediaTools::MediaTools(const MediaSettings& settings) : helper_(settings.job_timeout_ms, settings.helper_memory_mb) {}

MediaTools::~MediaTools() = default;

void MediaTools::set_job_timeout_ms(long ms) { helper_.set_job_timeout_ms(ms); }

long MediaTools::job_timeout_ms() const { return helper_.job_timeout_ms(); }

void MediaTools::set_helper_memory_mb(long mb) { helper_.set_memory_mb(mb); }

long MediaTools::helper_memory_mb() const { return helper_.memory_mb(); }

int MediaTools::start_helper() { return helper_.start(); }

int MediaTools::convert(int width, const char* top, const char* src, const char* dst) {
  base::UniqueFd in(open_source(top, src));
  if (!in.valid()) return -1;
  std::string ext = lower_extension(src);
  bool heif = (ext == "heif" || ext == "heic") && !starts_as_jpeg_or_png(in.get());

  std::string dst_name;
  base::UniqueFd dst_dir(open_output_folder(top, dst, &dst_name));
  if (!dst_dir.valid()) return -1;
  const std::string dst_shown = base::fs::parent_of(dst);
  ThumbOutput out;
  if (out.create(dst_dir.get(), dst_shown) != 0) return -1;
  HelperReply reply{};
  HelperOutcome o = helper_.run_thumbnail(width, in.get(), out.fd(), &reply);
  if (o == kHelperReplied && reply.status == kThumbDone) return out.commit(dst_name.c_str());
  if (o == kHelperTimedOut) {
    LOG_ERROR("thumbnail of %s killed after %ld ms", base::log::Peer(src).c_str(), job_timeout_ms());
    return -1;
  }
  if (o == kHelperReplied && reply.status == kTooLarge) {
    // Refused before decoding; ffmpeg would decode it without any bound.
    if (heif) {
      base::log::warning("Could not read HEIF file: %s", base::log::Peer(reply.message).c_str());
      return 1;
    }
    LOG_ERROR("no thumbnail for %s: %s", base::log::Peer(src).c_str(), base::log::Peer(reply.message).c_str());
    return -1;
  }
  if (o == kHelperReplied && reply.status == kThumbWriteFailed) {
    LOG_ERROR("cannot write the thumbnail of %s: %s", base::log::Peer(src).c_str(),
              base::log::Peer(reply.message).c_str());
    return -1;
  }

  const char* why = reply.message;
  if (o == kHelperCrashed) {
    why = "it ended the thumbnail helper";
    LOG_ERROR("thumbnail of %s: %s", base::log::Peer(src).c_str(), why);
  } else if (o == kNoHelper) {
    why = "no thumbnail helper";
  }
  if (heif) {
    base::log::warning("Could not read HEIF file: %s", base::log::Peer(why).c_str());
    return 1;
  }
  bool started = false;
  const int r = run_ffmpeg_fd(width, in.get(), src, dst_dir.get(), dst_name.c_str(), dst_shown.c_str(),
                              job_timeout_ms(), &started);
  if (started) ++ffmpeg_runs_;
  return r;
}

int MediaTools::video_duration_s(const char* path) {
  if (path == nullptr) return 0;
  return video_duration_under(base::fs::parent_of(path).c_str(), path);
}

int MediaTools::video_duration_under(const char* top, const char* path) {
  if (top == nullptr || path == nullptr) return 0;
  // Never through a symbolic link: the probe measures the file the name is.
  base::UniqueFd fd(open_regular(top, path));
  if (!fd.valid()) {
    base::log::trace("error open %s!", base::log::Peer(path).c_str());
    return 0;
  }
  ++probes_;
  HelperReply reply{};
  HelperOutcome o = helper_.run_probe(fd.get(), &reply);
  if (o == kHelperReplied && reply.status == kProbeDone) {
    // A time past what an int holds in seconds is no real recording.
    if (reply.duration_us < 0 || reply.duration_us > (static_cast<int64_t>(INT_MAX) - 1) * 1000000) return 0;
    return static_cast<int>((reply.duration_us + 5000) / 1000000);
  }
  if (o == kHelperReplied && reply.status == kProbeNoStreams) {
    base::log::trace("error find video, %s", base::log::Peer(path).c_str());
  } else if (o == kHelperReplied) {
    base::log::trace("error open %s!", base::log::Peer(path).c_str());
  }
  const char* why = reply.message;
  if (o == kHelperTimedOut) {
    why = "killed at the time limit";
  } else if (o == kHelperCrashed) {
    why = "it ended the thumbnail helper";
  } else if (o == kNoHelper) {
    why = "no thumbnail helper";
  }
  LOG_ERROR("no playing time for %s: %s", base::log::Peer(path).c_str(), base::log::Peer(why).c_str());
  return 0;
}

int MediaTools::make_thumbnail(int width, const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  return make_thumbnail(width, common_folder(src, dst).c_str(), src, dst);
}

int MediaTools::make_thumbnail(int width, const char* top, const char* src, const char* dst) {
  if (top == nullptr || src == nullptr || dst == nullptr) return -1;

  std::shared_ptr<Job> job;
  {
    std::unique_lock<std::mutex> lock(jobs_lock_);
    auto it = jobs_.find(dst);
    if (it != jobs_.end()) {
      std::shared_ptr<Job> running = it->second;
      ++shared_;
      running->cv.wait(lock, [&] { return running->done; });
      return running->result;
    }
    job = std::make_shared<Job>();
    jobs_.emplace(dst, job);
    ++thumb_jobs_;
  }

  int r = -1;
  try {
    r = convert(width, top, src, dst);
  } catch (const std::exception& e) {
    LOG_ERROR("thumbnail of %s failed: %s", base::log::Peer(src).c_str(), e.what());
  }

  std::lock_guard<std::mutex> lock(jobs_lock_);
  job->result = r;
  job->done = true;
  jobs_.erase(dst);
  job->cv.notify_all();
  return r;
}

}  // namespace tavri::media
