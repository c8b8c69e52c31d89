#include "tests/support/open_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

OpenWatch::OpenWatch(const std::string& path, const std::string& content) : path_(path), content_(content) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  name_ = path.substr(slash + 1);
  if (::mkfifo(path.c_str(), 0600) != 0) return;
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0 || ::inotify_add_watch(inotify_, dir.c_str(), IN_OPEN) < 0) return;
  ready_ = true;
  thread_ = std::thread([this] { run(); });
}

OpenWatch::~OpenWatch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (inotify_ >= 0) ::close(inotify_);
  ::unlink(path_.c_str());
}

bool OpenWatch::opened() {
  std::lock_guard<std::mutex> g(lock_);
  drain_locked();
  return opened_;
}

void OpenWatch::drain_locked() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      if ((e->mask & IN_OPEN) != 0 && e->len > 0 && name_ == e->name) opened_ = true;
      p += sizeof(struct inotify_event) + e->len;
    }
  }
}

// Writes the content to a reader that holds the FIFO open, as far as it
// reads, then closes: the reader sees end-of-file. Gives up when the reader
// stops reading for a while or the watch ends.
void OpenWatch::feed_reader(int fd) {
  size_t done = 0;
  int idle_ms = 0;
  while (done < content_.size() && !stop_ && idle_ms < 5000) {
    ssize_t w = ::write(fd, content_.data() + done, content_.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      idle_ms = 0;
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) break;  // EPIPE: the reader went
    struct pollfd p = {fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
    idle_ms += 50;
  }
  ::close(fd);
}

void OpenWatch::run() {
  // A reader that goes before all is written makes write fail with EPIPE;
  // the signal that comes with it stays blocked in this thread.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (!stop_) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      {
        std::lock_guard<std::mutex> g(lock_);
        opened_ = true;
      }
      feed_reader(fd);
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      drain_locked();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
