/*
 * Turns SIGINT and SIGTERM into bytes on a non-blocking pipe, which ordinary code polls and
 * drains.
 */
#include "headless/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  // write() may change errno under the interrupted code, so it is put back.
  const int saved = errno;
  const unsigned char c = static_cast<unsigned char>(sig);
  const ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  (void)n;
  errno = saved;
}

}  // namespace

int install_signal_pipe() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  return 0;
}

int signal_pipe_fd() { return g_signal_pipe[0]; }

bool take_stop_request() {
  bool any = false;
  unsigned char c = 0;
  while (g_signal_pipe[0] >= 0 && ::read(g_signal_pipe[0], &c, 1) == 1) any = true;
  return any;
}
