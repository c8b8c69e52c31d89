// tavri-thumbd: the picture thumbnail helper. tavri-server and the desktop
// program start one (media/thumbd_client.cpp) and hand it every picture, so
// that a decoder that crashes or hangs on a broken or hostile file ends this
// process, never theirs.
//
//   tavri-thumbd --jobs N
//
// Standard input is the request socket (media/thumbd_wire.h). Up to N jobs run
// at once, one thread each. End-of-file on standard input ends the process.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_copy.h"
#include "base/owners.h"
#include "media/picture_thumb.h"
#include "media/thumbd_wire.h"

using namespace tavri;
using namespace tavri::media;

namespace {

struct Job {
  int width = 0;
  base::UniqueFd src, out, reply;
};

std::mutex g_lock;
std::condition_variable g_wake;
std::deque<Job> g_queue;
int g_busy = 0;

void send_reply(int fd, const HelperReply& r) {
  while (::send(fd, &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> g(g_lock);
      g_wake.wait(g, [] { return !g_queue.empty(); });
      job = std::move(g_queue.front());
      g_queue.pop_front();
      ++g_busy;
    }
    HelperReply r;
    make_picture_thumb(job.width, job.src.get(), job.out.get(), &r);
    job.src.reset();
    job.out.reset();
    send_reply(job.reply.get(), r);
    job.reply.reset();
    bool idle;
    {
      std::lock_guard<std::mutex> g(g_lock);
      idle = --g_busy == 0 && g_queue.empty();
    }
    // Gives the pages of the decoded pictures back to the system between bursts.
    if (idle) malloc_trim(0);
  }
}

// One request: 1 with `job` filled, 0 at end-of-file, -1 on a receive error.
// A malformed request is answered kBadRequest (when it brought a job
// socket) and skipped.
int receive(Job* job) {
  for (;;) {
    HelperRequest req{};
    struct iovec iov = {&req, sizeof req};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kHelperFds)];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(0, &msg, MSG_CMSG_CLOEXEC);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    std::vector<base::UniqueFd> fds;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    bool ok = n == static_cast<ssize_t>(sizeof req) && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
              fds.size() == kHelperFds && req.magic == kHelperMagic && req.width > 0 && req.width <= 4096;
    if (!ok) {
      if (fds.size() == kHelperFds) {
        HelperReply r{};
        r.status = kBadRequest;
        base::bounded::copy(r.message, "malformed request");
        send_reply(fds[2].get(), r);
      }
      continue;
    }
    job->width = req.width;
    job->src = std::move(fds[0]);
    job->out = std::move(fds[1]);
    job->reply = std::move(fds[2]);
    return 1;
  }
}

int parse_jobs(int argc, char** argv) {
  int jobs = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || v < 1 || v > 1024) return -1;
      jobs = static_cast<int>(v);
    } else {
      return -1;
    }
  }
  return jobs;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = parse_jobs(argc, argv);
  if (jobs < 0) {
    std::fprintf(stderr, "usage: tavri-thumbd --jobs N   (started by tavri-server and tavri-assistant)\n");
    return 2;
  }
  // A crash here must not leave the user's photos in a core file, and under
  // memory pressure this process goes before the server.
  struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (adj >= 0) {
    ssize_t w = ::write(adj, "500", 3);
    (void)w;
    ::close(adj);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Decoded pictures (tens of megabytes each) come from the heap and stay
  // there while a burst lasts: mapping and unmapping each one would fault
  // its pages in anew and, with a job per core in this one process, make
  // every unmap interrupt all the other job threads (TLB shootdowns), which
  // made a burst of HEICs twice as slow as the same decodes in separate
  // processes. The pages go back to the system once the helper is idle
  // (malloc_trim in the worker loop). One arena for all job threads, so that
  // malloc_trim can give back the top of the heap too (it trims only the
  // main arena's top; the job threads' allocations are few and large).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  if (init_picture_thumbs(argv[0]) != 0) return 1;
  // Ready: the client counts a job's time limit from here on, not from the
  // start of this process.
  const uint32_t ready = kHelperMagic;
  if (::send(0, &ready, sizeof ready, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ready)) return 1;

  for (int i = 0; i < jobs; ++i) std::thread(worker).detach();
  for (;;) {
    Job job;
    int r = receive(&job);
    // The client has gone: jobs still running have nobody to answer to.
    if (r <= 0) ::_exit(r == 0 ? 0 : 1);
    std::lock_guard<std::mutex> g(g_lock);
    g_queue.push_back(std::move(job));
    g_wake.notify_one();
  }
}
