// tavri-thumbd: the thumbnail helper. tavri-server and the desktop program
// start one (media/thumbd_client.cpp) and hand it every picture to thumbnail
// and every video or sound file whose playing time they need, so that a
// decoder or demuxer that crashes or hangs on a broken or hostile file ends
// this process, never theirs.
//
//   tavri-thumbd --jobs N [--probes M] [--memory-mb B]
//
// Standard input is the request socket (media/thumbd_wire.h). Up to N
// thumbnails and, beside them, up to M probes (default 1) run at once, one
// thread each, so that a playing time never waits behind a burst of
// pictures. End-of-file on standard input ends the process.
//
// The thumbnails in flight hold at most B MiB of decoded pictures together
// (default: a quarter of the machine's memory, at most 2 GiB;
// media/memory_budget.h): a picture waits until its estimated decoded size
// fits beside the others, and one that never fits is refused. The process's
// address space is limited to the budget and a fixed margin besides
// (RLIMIT_AS), so that a decoder that takes far more than its estimate fails
// its job instead of taking the machine's memory; builds with sanitizers,
// whose shadow memory reserves terabytes of address space, go without.
// The budget is written to standard error at start.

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
#include "base/log.h"
#include "base/owners.h"
#include "media/memory_budget.h"
#include "media/picture_thumb.h"
#include "media/thumbd_wire.h"
#include "media/video_probe.h"

using namespace tavri;
using namespace tavri::media;

namespace {

struct Job {
  int32_t kind = kJobThumbnail;
  int width = 0;
  uint64_t ticket = 0;  // a thumbnail's place in the memory budget's line
  base::UniqueFd src, out, reply;
};

// The jobs of one kind waiting for one of that kind's threads.
struct Queue {
  std::deque<Job> jobs;
  std::condition_variable wake;
};

// What the receiving thread and the job threads share; made by main, which
// outlives them all (the process ends by _exit).
struct Helper {
  explicit Helper(uint64_t budget_bytes) : budget(budget_bytes) {}
  std::mutex lock;
  Queue thumbnails, probes;  // guarded by `lock`
  int busy = 0;              // jobs running; guarded by `lock`
  MemoryBudget budget;
};

// Address space beside the memory budget: libraries, thread stacks, the
// heap's free pages and the decoders' small buffers.
constexpr uint64_t kAddressMargin = uint64_t{4} << 30;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void send_reply(int fd, const HelperReply& r) {
  while (::send(fd, &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// One job thread, taking the jobs of `q` (one of h's queues).
void worker(Helper* h, Queue* q) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> g(h->lock);
      q->wake.wait(g, [q] { return !q->jobs.empty(); });
      job = std::move(q->jobs.front());
      q->jobs.pop_front();
      ++h->busy;
      // Drawn in the order the jobs came, under the queue's lock.
      if (job.kind == kJobThumbnail) job.ticket = h->budget.draw_ticket();
    }
    HelperReply r;
    if (job.kind == kJobProbe) {
      probe_video(job.src.get(), &r);
    } else {
      const int reply_fd = job.reply.get();
      make_picture_thumb(
          job.width, job.src.get(), job.out.get(), &h->budget, job.ticket,
          [reply_fd](int32_t status) {
            HelperReply notice{};
            notice.status = status;
            send_reply(reply_fd, notice);
          },
          &r);
    }
    job.src.reset();
    job.out.reset();
    send_reply(job.reply.get(), r);
    job.reply.reset();
    bool idle;
    {
      std::lock_guard<std::mutex> g(h->lock);
      idle = --h->busy == 0 && h->thumbnails.jobs.empty() && h->probes.jobs.empty();
    }
    // Gives the pages of the decoded pictures back to the system between bursts.
    if (idle) malloc_trim(0);
  }
}

// One request: 1 with `job` filled, 0 at end-of-file, -1 on a receive error.
// A malformed request is answered kBadRequest (when it brought descriptors)
// and skipped.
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
    size_t want = req.kind == kJobThumbnail ? kThumbnailFds : req.kind == kJobProbe ? kProbeFds : 0;
    bool ok = n == static_cast<ssize_t>(sizeof req) && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
              req.magic == kHelperMagic && want != 0 && fds.size() == want &&
              (req.kind == kJobProbe || (req.width > 0 && req.width <= 4096));
    if (!ok) {
      // The job socket comes last in every kind of request; when the last
      // descriptor is something else, the send fails and nothing is lost.
      if (!fds.empty()) {
        HelperReply r{};
        r.status = kBadRequest;
        base::bounded::copy(r.message, "malformed request");
        send_reply(fds.back().get(), r);
      }
      continue;
    }
    job->kind = req.kind;
    job->width = req.width;
    job->src = std::move(fds[0]);
    if (req.kind == kJobThumbnail) job->out = std::move(fds[1]);
    job->reply = std::move(fds.back());
    return 1;
  }
}

// Parses "--jobs N [--probes M] [--memory-mb B]" into `jobs`, `probes` and
// `memory_mb` (0 when not given). 0, or -1 on anything else.
int parse_args(int argc, char** argv, int* jobs, int* probes, long* memory_mb) {
  *jobs = 1;
  *probes = 1;
  *memory_mb = 0;
  for (int i = 1; i < argc; ++i) {
    long lowest = 1, highest = 1024;
    long v = 0;
    bool memory = std::strcmp(argv[i], "--memory-mb") == 0;
    if (memory) {
      lowest = 16;
      highest = 1L << 30;
    } else if (std::strcmp(argv[i], "--jobs") != 0 && std::strcmp(argv[i], "--probes") != 0) {
      return -1;
    }
    if (i + 1 == argc) return -1;
    const char* name = argv[i];
    char* end = nullptr;
    v = std::strtol(argv[++i], &end, 10);
    if (end == argv[i] || *end != '\0' || v < lowest || v > highest) return -1;
    if (memory) {
      *memory_mb = v;
    } else {
      *(std::strcmp(name, "--jobs") == 0 ? jobs : probes) = static_cast<int>(v);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* rules = std::getenv("QT_LOGGING_RULES");
  base::log::set_rules(rules ? rules : "");
  int jobs = 0, probes = 0;
  long memory_mb = 0;
  if (parse_args(argc, argv, &jobs, &probes, &memory_mb) != 0) {
    base::log::warning(
        "usage: tavri-thumbd --jobs N [--probes M] [--memory-mb B]   (started by tavri-server and "
        "tavri-assistant)");
    return 2;
  }
  const uint64_t budget = memory_mb > 0 ? static_cast<uint64_t>(memory_mb) << 20 : default_memory_budget();
  Helper helper(budget);
  if (!kSanitized) {
    struct rlimit as;
    if (::getrlimit(RLIMIT_AS, &as) == 0) {
      const rlim_t want = static_cast<rlim_t>(budget + kAddressMargin);
      if (as.rlim_max == RLIM_INFINITY || as.rlim_max > want) as.rlim_max = want;
      as.rlim_cur = as.rlim_max;
      if (::setrlimit(RLIMIT_AS, &as) != 0) base::log::warning("tavri-thumbd: RLIMIT_AS: %s", std::strerror(errno));
    }
  }
  base::log::info("tavri-thumbd: memory budget %llu MiB for %d thumbnails at once",
                  static_cast<unsigned long long>(budget >> 20), jobs);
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
  init_video_probes();
  // Ready: the client counts a job's time limit from here on, not from the
  // start of this process.
  const uint32_t ready = kHelperMagic;
  if (::send(0, &ready, sizeof ready, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ready)) return 1;

  for (int i = 0; i < jobs; ++i) std::thread(worker, &helper, &helper.thumbnails).detach();
  for (int i = 0; i < probes; ++i) std::thread(worker, &helper, &helper.probes).detach();
  for (;;) {
    Job job;
    int r = receive(&job);
    // The client has gone: jobs still running have nobody to answer to.
    if (r <= 0) ::_exit(r == 0 ? 0 : 1);
    Queue* q = job.kind == kJobProbe ? &helper.probes : &helper.thumbnails;
    std::lock_guard<std::mutex> g(helper.lock);
    q->jobs.push_back(std::move(job));
    q->wake.notify_one();
  }
}
