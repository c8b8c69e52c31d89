#include "media/thumbd_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/owners.h"

extern char** environ;

namespace tavri::media {

#ifndef TAVRI_THUMBD_RELDIR
#define TAVRI_THUMBD_RELDIR "../lib/tavri-assistant"
#endif

std::string find_helper_program() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::string();
  exe[n] = '\0';
  std::string dir(exe);
  dir.resize(dir.rfind('/'));
  std::string path = dir + "/" TAVRI_THUMBD_RELDIR "/tavri-thumbd";
  if (::access(path.c_str(), X_OK) != 0) return std::string();
  return path;
}

namespace {

constexpr long kDefaultTimeoutMs = 60000;

// How many probes the helper runs at once beside its thumbnails: a few
// uploads may finish together; a probe takes milliseconds.
constexpr int kProbeSlots = 4;

}  // namespace

// The helper and the jobs it runs. `alone` is set while a job runs by itself
// (a job that was running when the helper died); nothing else is sent then.
// Thumbnails and probes have slots of their own (`busy`, `slots` by
// HelperJobKind), as the helper has threads of its own for each, so a probe
// never waits behind a burst of pictures. `closed` is set by the pool's
// destructor: no helper is started after it.
struct HelperPool::State {
  std::mutex m;
  std::condition_variable cv;
  pid_t pid = -1;
  base::UniqueFd ctl;
  unsigned long gen = 0;  // generation of the running helper, 0: none
  unsigned long last_gen = 0;
  unsigned long killed_gen = 0;  // the generation last killed at a time limit
  int in_flight = 0;             // jobs of both kinds
  int busy[2] = {0, 0};
  int slots[2] = {1, kProbeSlots};
  bool alone = false;
  int alone_waiting = 0;
  unsigned long starts = 0;
  bool missing_logged = false;
  bool closed = false;
  std::string program;
  std::atomic<long> timeout_ms{kDefaultTimeoutMs};
  std::atomic<long> memory_mb{0};
};

namespace {

using Pool = HelperPool::State;

// A helper loads its libraries and decoders before it takes jobs; a job's time
// limit starts after that.
constexpr long kReadyLimitMs = 30000;

// Waits for the helper's ready message on `ctl`. 0, or -1 when it does not
// come within kReadyLimitMs or the helper ends first.
int wait_ready(int ctl) {
  int64_t deadline = base::clock::mono_ms() + kReadyLimitMs;
  for (;;) {
    int64_t left = deadline - base::clock::mono_ms();
    if (left <= 0) return -1;
    struct pollfd pfd = {ctl, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    uint32_t word = 0;
    ssize_t n = ::recv(ctl, &word, sizeof word, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof word) && word == kHelperMagic ? 0 : -1;
  }
}

void end_locked(Pool& p);

// REQUIRES: p.m held, no helper running. 0, or -1 (logged once per cause).
int start_locked(Pool& p) {
  if (p.closed) return -1;
  if (p.program.empty()) {
    if (!p.missing_logged) LOG_ERROR("the thumbnail helper tavri-thumbd is missing beside this program");
    p.missing_logged = true;
    return -1;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    LOG_ERROR("socketpair for the thumbnail helper: %s", std::strerror(errno));
    return -1;
  }
  base::UniqueFd mine(sv[0]), theirs(sv[1]);
  base::SpawnActions actions;
  base::SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Its own process group: a terminal's Ctrl-C reaches the server, which then
  // ends the helper by closing the socket.
  if (!actions.ok || !attr.ok || posix_spawn_file_actions_adddup2(&actions.a, theirs.get(), 0) != 0 ||
      posix_spawn_file_actions_addopen(&actions.a, 1, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(&actions.a, 3) != 0 || posix_spawnattr_setsigmask(&attr.a, &none) != 0 ||
      posix_spawnattr_setsigdefault(&attr.a, &all) != 0 || posix_spawnattr_setpgroup(&attr.a, 0) != 0 ||
      posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) != 0) {
    LOG_ERROR("cannot prepare the thumbnail helper");
    return -1;
  }
  std::vector<std::string> args = {p.program, "--jobs", std::to_string(p.slots[kJobThumbnail]), "--probes",
                                   std::to_string(p.slots[kJobProbe])};
  const long memory_mb = p.memory_mb;
  if (memory_mb > 0) args.insert(args.end(), {"--memory-mb", std::to_string(memory_mb)});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, p.program.c_str(), &actions.a, &attr.a, argv.data(), environ);
  if (err != 0) {
    LOG_ERROR("cannot start %s: %s", p.program.c_str(), std::strerror(err));
    return -1;
  }
  // The helper's end is the helper's alone: with it closed here, a helper
  // that dies while it starts ends the wait for its ready message at once,
  // and this process holds one socket for the helper whether it is starting
  // or running.
  theirs.reset();
  p.pid = pid;
  p.ctl = std::move(mine);
  p.gen = ++p.last_gen;
  ++p.starts;
  if (wait_ready(p.ctl.get()) != 0) {
    LOG_ERROR("the thumbnail helper did not come up within %ld ms", kReadyLimitMs);
    end_locked(p);
    return -1;
  }
  return 0;
}

// REQUIRES: p.m held. Kills and reaps the running helper; the next job starts
// a new one.
void end_locked(Pool& p) {
  if (p.pid <= 0) return;
  ::kill(p.pid, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(p.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == p.pid && WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
    LOG_ERROR("the thumbnail helper died of signal %d", WTERMSIG(status));
  }
  p.pid = -1;
  p.ctl.reset();
  p.gen = 0;
}

// One job as it goes to the helper: its kind, the thumbnail width, and its
// descriptors but the job socket, which each attempt makes anew.
struct JobSpec {
  int32_t kind;
  int width;
  int fds[kHelperFds - 1];
  int nfds;
};

int send_job(int ctl, const JobSpec& job, int job_socket) {
  HelperRequest req{kHelperMagic, job.width, job.kind};
  int fds[kHelperFds];
  for (int i = 0; i < job.nfds; ++i) fds[i] = job.fds[i];
  fds[job.nfds] = job_socket;
  const size_t count = static_cast<size_t>(job.nfds) + 1;
  struct iovec iov = {&req, sizeof req};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kHelperFds)];
  std::memset(control, 0, sizeof control);
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
  for (;;) {
    ssize_t n = ::sendmsg(ctl, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof req)) return 0;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// 1 with `*reply` filled, 0 when the helper closed the job socket without an
// answer (it died), -1 when the time limit passed first. The limit runs from
// `deadline - limit_ms`; a job that waits for memory in the helper
// (kJobWaiting) has no limit until it is admitted (kJobAdmitted), when its
// limit starts anew: its wait is bounded by the limits of the jobs in flight
// before it, whose memory it waits for.
int wait_reply(int fd, int64_t deadline, long limit_ms, HelperReply* reply) {
  const int64_t kNever = INT64_MAX;
  for (;;) {
    int64_t left = deadline == kNever ? 1000000 : deadline - base::clock::mono_ms();
    if (left <= 0) return -1;
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 0;
    if (r == 0) continue;
    ssize_t n = ::recv(fd, reply, sizeof *reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof *reply)) return 0;
    reply->message[sizeof reply->message - 1] = '\0';
    if (reply->status == kJobWaiting) {
      deadline = kNever;
      continue;
    }
    if (reply->status == kJobAdmitted) {
      deadline = base::clock::mono_ms() + limit_ms;
      continue;
    }
    return 1;
  }
}

enum class Attempt { kReplied, kTimedOut, kDied, kDiedForOther, kNotSent, kNoHelper };

Attempt attempt(Pool& p, bool alone, const JobSpec& job, HelperReply* reply) {
  std::unique_lock<std::mutex> lk(p.m);
  if (alone) {
    ++p.alone_waiting;
    p.cv.wait(lk, [&] { return !p.alone && p.in_flight == 0; });
    --p.alone_waiting;
    p.alone = true;
  } else {
    p.cv.wait(lk, [&] { return !p.alone && p.alone_waiting == 0 && p.busy[job.kind] < p.slots[job.kind]; });
  }
  auto finish = [&](Attempt a) {
    if (alone) p.alone = false;
    p.cv.notify_all();
    return a;
  };
  if (p.pid < 0 && start_locked(p) != 0) return finish(Attempt::kNoHelper);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    LOG_ERROR("socketpair for a thumbnail job: %s", std::strerror(errno));
    return finish(Attempt::kNoHelper);
  }
  base::UniqueFd mine(sv[0]), theirs(sv[1]);
  if (send_job(p.ctl.get(), job, theirs.get()) != 0) {
    // The helper is gone before it took the job: no job of its own to blame.
    end_locked(p);
    return finish(Attempt::kNotSent);
  }
  theirs.reset();
  unsigned long gen = p.gen;
  ++p.in_flight;
  ++p.busy[job.kind];
  const long limit = p.timeout_ms;
  int64_t deadline = base::clock::mono_ms() + limit;
  lk.unlock();

  int w = wait_reply(mine.get(), deadline, limit, reply);

  lk.lock();
  --p.in_flight;
  --p.busy[job.kind];
  if (w > 0) return finish(Attempt::kReplied);
  if (w < 0) {
    if (p.gen == gen) {
      p.killed_gen = gen;
      end_locked(p);
    }
    return finish(Attempt::kTimedOut);
  }
  if (p.gen == gen) end_locked(p);
  return finish(p.killed_gen == gen ? Attempt::kDiedForOther : Attempt::kDied);
}

// Runs `job` in the helper with the retries HelperPool::run_thumbnail describes;
// `rewind` prepares the job's descriptors before each attempt (0, or -1 to
// give up).
template <typename Rewind>
HelperOutcome run_job(Pool& p, const JobSpec& job, Rewind rewind, HelperReply* reply) {
  bool suspect = false;
  for (int tries = 0; tries < 4; ++tries) {
    if (rewind() != 0) {
      LOG_ERROR("cannot rewind a helper job: %s", std::strerror(errno));
      return kNoHelper;
    }
    switch (attempt(p, suspect, job, reply)) {
      case Attempt::kReplied:
        return kHelperReplied;
      case Attempt::kTimedOut:
        return kHelperTimedOut;
      case Attempt::kNoHelper:
        return kNoHelper;
      case Attempt::kNotSent:
      case Attempt::kDiedForOther:
        break;
      case Attempt::kDied:
        if (suspect) return kHelperCrashed;
        suspect = true;
        break;
    }
  }
  return kHelperCrashed;
}

}  // namespace

HelperPool::HelperPool(long job_timeout_ms, long memory_mb) : s_(new State) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  s_->slots[kJobThumbnail] = cores > 0 ? cores : 1;
  s_->program = find_helper_program();
  set_job_timeout_ms(job_timeout_ms);
  set_memory_mb(memory_mb);
}

HelperPool::~HelperPool() {
  std::lock_guard<std::mutex> g(s_->m);
  s_->closed = true;
  end_locked(*s_);
}

HelperOutcome HelperPool::run_thumbnail(int width, int src_fd, int out_fd, HelperReply* reply) {
  JobSpec job{kJobThumbnail, width, {src_fd, out_fd}, 2};
  return run_job(
      *s_, job,
      [&] {
        return ::lseek(src_fd, 0, SEEK_SET) != 0 || ::ftruncate(out_fd, 0) != 0 || ::lseek(out_fd, 0, SEEK_SET) != 0
                   ? -1
                   : 0;
      },
      reply);
}

HelperOutcome HelperPool::run_probe(int src_fd, HelperReply* reply) {
  JobSpec job{kJobProbe, 0, {src_fd, -1}, 1};
  // The helper reads the file at offsets of its own: nothing to rewind.
  return run_job(
      *s_, job, [] { return 0; }, reply);
}

int HelperPool::start() {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->pid > 0 ? 0 : start_locked(*s_);
}

void HelperPool::set_job_timeout_ms(long ms) { s_->timeout_ms = ms > 0 ? ms : kDefaultTimeoutMs; }

long HelperPool::job_timeout_ms() const { return s_->timeout_ms; }

void HelperPool::set_memory_mb(long mb) { s_->memory_mb = mb > 0 ? mb : 0; }

long HelperPool::memory_mb() const { return s_->memory_mb; }

pid_t HelperPool::pid() {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->pid;
}

unsigned long HelperPool::start_count() {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->starts;
}

const char* HelperPool::program() const { return s_->program.c_str(); }

}  // namespace tavri::media
