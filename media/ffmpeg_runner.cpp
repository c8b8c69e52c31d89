#include "media/ffmpeg_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/owners.h"
#include "media/thumb_output.h"
#include "media/thumbnail.h"

extern char** environ;

namespace tavri::media {

namespace {

std::atomic<unsigned long> g_runs{0};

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

unsigned long ffmpeg_run_count() { return g_runs; }

int run_ffmpeg(int width, const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr || *src == '\0' || *dst == '\0') return -1;

  std::string source = src;
  if (source[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      LOG_ERROR("getcwd failed: %s", std::strerror(errno));
      return -1;
    }
    source = std::string(cwd) + "/" + source;
  }

  ThumbOutput tmp;
  if (tmp.create(dst) != 0) return -1;
  tmp.close_fd();
  std::string tmp_name = tmp.name();
  const std::string& folder = tmp.folder();

  char scale[32];
  if (base::bounded::format(scale, sizeof scale, "scale=%d:-1", width) < 0) return -1;
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",  "-i",
                                   source,   "-frames:v",    "1",         "-vf",   scale, tmp_name};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  base::SpawnActions actions;
  base::SpawnAttr attr;
  if (!actions.ok || !attr.ok) return -1;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addchdir_np(&actions.a, folder.c_str()) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(&actions.a, 3) != 0 || posix_spawnattr_setsigmask(&attr.a, &none) != 0 ||
      posix_spawnattr_setsigdefault(&attr.a, &all) != 0 || posix_spawnattr_setpgroup(&attr.a, 0) != 0 ||
      posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) != 0) {
    LOG_ERROR("cannot prepare the ffmpeg child");
    return -1;
  }

  int64_t started = base::clock::mono_ms();
  pid_t pid = -1;
  int err = posix_spawnp(&pid, "ffmpeg", &actions.a, &attr.a, argv.data(), environ);
  if (err != 0) {
    LOG_ERROR("cannot start ffmpeg: %s", std::strerror(err));
    return -1;
  }
  ++g_runs;

  long limit = thumb_timeout_ms();
  int status = 0;
  int w = wait_until(pid, started + limit, &status);
  if (w != 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait_status(pid, &status);
    if (w > 0)
      LOG_ERROR("ffmpeg killed after %ld ms: %s", limit, base::log::Peer(source.c_str()).c_str());
    else
      LOG_ERROR("cannot wait for ffmpeg: %s", std::strerror(errno));
    return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (!WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);

  return tmp.commit(dst);
}

}  // namespace tavri::media
