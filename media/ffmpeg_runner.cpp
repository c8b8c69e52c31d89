#include "media/ffmpeg_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/owners.h"
#include "media/container_sniff.h"
#include "media/thumb_output.h"

extern char** environ;

namespace tavri::media {

namespace {

// What ffmpeg writes to its standard error names the source file, whose name
// a phone chose: it goes to a bounded in-memory file, and its lines reach the
// log only escaped (base::log::Peer). Past kStderrMax bytes ffmpeg's writes
// fail and the rest is lost, so a file that makes ffmpeg complain without end
// cannot fill memory.
constexpr off_t kStderrMax = 16384;

// The child reads its source from this descriptor, by this name.
constexpr int kChildSourceFd = 3;
constexpr const char kChildSource[] = "/proc/self/fd/3";
// ... and writes the thumbnail to this one.
constexpr int kChildOutputFd = 4;
constexpr const char kChildOutput[] = "/proc/self/fd/4";

// A sealed memory file of kStderrMax bytes for the child's standard error;
// -1 when it cannot be made (the child then inherits ours).
int make_stderr_file() {
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_memfd_create, "ffmpeg-stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (!fd.valid() || ::ftruncate(fd.get(), kStderrMax) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK) != 0) {
    return -1;
  }
  return fd.release();
}

// Writes the lines the child wrote to `fd` (up to its file offset) to our
// standard error, each escaped and marked as ffmpeg's on `shown` (the
// source's escaped name: ffmpeg itself knows it only as its fd 3).
void relay_stderr(int fd, const std::string& shown) {
  off_t written = ::lseek(fd, 0, SEEK_CUR);
  if (written <= 0) return;
  std::string text(static_cast<size_t>(std::min(written, kStderrMax)), '\0');
  ssize_t n = ::pread(fd, &text[0], text.size(), 0);
  if (n <= 0) return;
  text.resize(static_cast<size_t>(n));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) {
      base::log::warning("ffmpeg on %s: %s", shown.c_str(),
                         base::log::Peer(text.data() + pos, static_cast<long>(end - pos)).c_str());
    }
    pos = end + 1;
  }
}

int wait_status(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r == pid) return 0;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// Waits for `pid` until `deadline` (monotonic ms). 0 with `*status` set when it
// ended, 1 when the deadline passed first, -1 when it cannot be waited for.
int wait_until(pid_t pid, int64_t deadline, int* status) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    base::UniqueFd owner(pidfd);
    for (;;) {
      int64_t left = deadline - base::clock::mono_ms();
      if (left <= 0) return 1;
      struct pollfd p = {pidfd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
      if (r > 0) return wait_status(pid, status);
      if (r < 0 && errno != EINTR) break;
    }
  }
  long sleep_ms = 1;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return 0;
    if (r < 0 && errno != EINTR) return -1;
    int64_t left = deadline - base::clock::mono_ms();
    if (left <= 0) return 1;
    long step = sleep_ms < left ? sleep_ms : left;
    struct timespec ts = {step / 1000, (step % 1000) * 1000000};
    ::nanosleep(&ts, nullptr);
    if (sleep_ms < 20) sleep_ms *= 2;
  }
}

}  // namespace

int run_ffmpeg_fd(int width, int src_fd, const char* src_name, int dst_dir, const char* dst_name, const char* dst_shown,
                  long limit_ms, bool* started) {
  if (started != nullptr) *started = false;
  if (src_fd < 0 || dst_dir < 0 || dst_name == nullptr || *dst_name == '\0') return -1;
  const std::string shown = base::log::Peer(src_name).c_str();
  const char* format = ffmpeg_input_format_of(src_fd);
  if (format == nullptr) {
    LOG_ERROR("no thumbnail for %s: not a format thumbnails are made of by ffmpeg (%s)", shown.c_str(),
              kFfmpegFormatsText);
    return -1;
  }

  ThumbOutput tmp;
  if (tmp.create(dst_dir, dst_shown != nullptr ? dst_shown : "") != 0) return -1;

  char scale[32];
  if (base::bounded::format(scale, sizeof scale, "scale=%d:-1", width) < 0) return -1;
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist",
                                   "file",   "-f",           format};
  // A MOV or MP4 may point at its media in other files (data references);
  // off is libavformat's default, stated here so that it stays so.
  if (std::strcmp(format, "mov") == 0) args.insert(args.end(), {"-enable_drefs", "0"});
  args.insert(args.end(),
              {"-i", kChildSource, "-frames:v", "1", "-vf", scale, "-f", "image2", "-update", "1", kChildOutput});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  base::SpawnActions actions;
  base::SpawnAttr attr;
  if (!actions.ok || !attr.ok) return -1;
  base::UniqueFd errors(make_stderr_file());
  if (errors.valid() && posix_spawn_file_actions_adddup2(&actions.a, errors.get(), 2) != 0) return -1;
  // The source becomes the child's fd 3 and the output its fd 4, the only
  // descriptors it gets beyond 0-2 (a dup2 onto itself clears its
  // close-on-exec flag in the child). The output is moved out of the way
  // first should it be fd 3 here.
  base::UniqueFd out(::fcntl(tmp.fd(), F_DUPFD_CLOEXEC, kChildOutputFd + 1));
  if (!out.valid() || posix_spawn_file_actions_adddup2(&actions.a, src_fd, kChildSourceFd) != 0 ||
      posix_spawn_file_actions_adddup2(&actions.a, out.get(), kChildOutputFd) != 0) {
    return -1;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(&actions.a, kChildOutputFd + 1) != 0 ||
      posix_spawnattr_setsigmask(&attr.a, &none) != 0 || posix_spawnattr_setsigdefault(&attr.a, &all) != 0 ||
      posix_spawnattr_setpgroup(&attr.a, 0) != 0 ||
      posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) != 0) {
    LOG_ERROR("cannot prepare the ffmpeg child");
    return -1;
  }

  const int64_t began = base::clock::mono_ms();
  pid_t pid = -1;
  int err = posix_spawnp(&pid, "ffmpeg", &actions.a, &attr.a, argv.data(), environ);
  if (err != 0) {
    LOG_ERROR("cannot start ffmpeg: %s", std::strerror(err));
    return -1;
  }
  if (started != nullptr) *started = true;

  int status = 0;
  int w = wait_until(pid, began + limit_ms, &status);
  if (w != 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait_status(pid, &status);
  }
  if (errors.valid()) relay_stderr(errors.get(), shown);
  if (w != 0) {
    if (w > 0)
      LOG_ERROR("ffmpeg killed after %ld ms: %s", limit_ms, shown.c_str());
    else
      LOG_ERROR("cannot wait for ffmpeg: %s", std::strerror(errno));
    return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (!WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);

  return tmp.commit(dst_name);
}

}  // namespace tavri::media
