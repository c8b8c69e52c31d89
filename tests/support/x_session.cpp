/*
 * Starts a private X display with optional window manager and tray, and runs X tools against it.
 * spawn_fds is the common way to start a process: x_spawn uses it for long-lived programs that
 * write to a log, x_run for short tools whose output is wanted. XSession::start brings up Xvfb
 * first, since the others need its display number, and adds each pid to pids_ as soon as it is
 * known. When a later step fails, the processes already started stay in that list until the
 * destructor stops them.
 */
#include "tests/support/x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Inherited entries that env replaces are left out, so no name appears once with the old and once
// with the new value. The "=" in the comparison keeps DISPLAY from matching a longer name.
std::vector<std::string> merged_env(const XEnv& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    bool replaced = false;
    for (const auto& kv : env) replaced = replaced || std::string(*e).rfind(kv.first + "=", 0) == 0;
    if (!replaced) out.emplace_back(*e);
  }
  for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

pid_t spawn_fds(const std::vector<std::string>& argv, const XEnv& env, int out_fd, int err_fd) {
  std::vector<std::string> env_strings = merged_env(env);
  std::vector<std::string> args = argv;
  std::vector<char*> a;
  for (auto& s : args) a.push_back(&s[0]);
  a.push_back(nullptr);
  std::vector<char*> e;
  for (auto& s : env_strings) e.push_back(&s[0]);
  e.push_back(nullptr);
  // Taken before the fork so that the child can compare it with its parent.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The X server, window manager and tray end with the test process, also
  // when it exits without running its tear-down (a failed assertion in a
  // fixture, an abort under a sanitizer).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal is sent only for a parent that dies after prctl. If it died earlier, the
  // child already has another parent and must leave by itself.
  if (::getppid() != parent) _exit(127);
  // dup2 clears close-on-exec on its copies, so the output survives the exec although the log was
  // opened with O_CLOEXEC. The child then gets its own process group, which keeps it away from a
  // Ctrl-C typed for the test.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  ::setpgid(0, 0);
  ::execvpe(a[0], a.data(), e.data());
  _exit(127);
}

}  // namespace

// Looks for an executable file in the folders of PATH, as execvpe will do later. An empty list of
// names gives true.
bool x_have_programs(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  for (const std::string& name : names) {
    bool found = false;
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (!found && std::getline(dirs, dir, ':')) found = ::access((dir + "/" + name).c_str(), X_OK) == 0;
    if (!found) return false;
  }
  return true;
}

pid_t x_spawn(const std::vector<std::string>& argv, const XEnv& env, const std::string& log) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const pid_t pid = spawn_fds(argv, env, fd, fd);
  ::close(fd);
  return pid;
}

int x_wait(pid_t pid, int timeout_ms) {
  if (pid <= 0) return -1;
  // The process is polled before the time is checked, so x_run can pass 0 for a single check
  // without waiting.
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (now_ms() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Allows 3 seconds for an orderly end before SIGKILL, so a stubborn process costs about 6 seconds
// at most.
void x_stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (x_wait(pid, 3000) != -1) return;
  ::kill(pid, SIGKILL);
  x_wait(pid, 3000);
}

// Returns the stdout of a short command and discards its stderr. The pipe is read while the
// command runs, because a full pipe would block the command and it would never exit. Reads do not
// block, which lets the loop check the exit and the deadline between them. After the exit the pipe
// is read once more for bytes written since the last read.
std::string x_run(const std::vector<std::string>& argv, const XEnv& env, int timeout_ms, int* status) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::string();
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawn_fds(argv, env, p[1], null_fd);
  ::close(p[1]);
  ::close(null_fd);
  std::string out;
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  const int64_t end = now_ms() + timeout_ms;
  int st = -1;
  for (;;) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    st = x_wait(pid, 0);
    if (st != -1) {
      while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      break;
    }
    if (now_ms() >= end) {
      ::kill(pid, SIGKILL);
      x_wait(pid, 3000);
      // A killed command reports -1, while the output read so far is still returned.
      st = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(p[0]);
  if (status != nullptr) *status = st;
  return out;
}

XSession::~XSession() {
  // Stops in reverse order of starting, so the tray and window manager go before the display they
  // use.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) x_stop(*it);
}

bool XSession::start(const std::string& log_dir, bool window_manager, bool tray) {
  // Xvfb picks a free display and writes its number to the pipe.
  int p[2];
  // A plain pipe without close-on-exec, since Xvfb must inherit the write end whose number it gets
  // after -displayfd.
  if (::pipe(p) != 0) return false;
  const std::string log = log_dir + "/x.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t xvfb =
      spawn_fds({"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {},
                log_fd, log_fd);
  ::close(p[1]);
  if (log_fd >= 0) ::close(log_fd);
  if (xvfb <= 0) {
    ::close(p[0]);
    error_ = "Xvfb did not start";
    return false;
  }
  pids_.push_back(xvfb);
  // Reads up to the line end, so "99" and a newline give the display ":99". The parent's write end
  // is closed above, so if Xvfb exits early the read meets the end of the pipe and number stays
  // empty instead of hanging the test.
  std::string number;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(p[0]);
  if (number.empty()) {
    error_ = "Xvfb gave no display number";
    return false;
  }
  display_ = ":" + number;
  if (window_manager) {
    const pid_t wm = x_spawn({"openbox"}, env(), log);
    if (wm <= 0) {
      error_ = "openbox did not start";
      return false;
    }
    pids_.push_back(wm);
  }
  if (tray) {
    const pid_t t = x_spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                             "--height", "28", "--SetDockType", "true", "--transparent", "false", "--tint", "0xdddddd"},
                            env(), log);
    if (t <= 0) {
      error_ = "trayer did not start";
      return false;
    }
    pids_.push_back(t);
    // The tray is ready once it owns the tray selection's manager window.
    const int64_t end = now_ms() + 20000;
    // A started process is not yet a visible tray, so xdotool is asked repeatedly until it exits
    // with 0 and prints a window id.
    bool ready = false;
    while (!ready && now_ms() < end) {
      int st = 0;
      const std::string out = x_run({"xdotool", "search", "--class", "trayer"}, env(), 5000, &st);
      ready = st == 0 && !out.empty();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) {
      error_ = "trayer did not map its window";
      return false;
    }
  }
  return true;
}

bool XSession::Screenshot(const std::string& id, const std::string& path) const {
  int st = 0;
  x_run({"import", "-window", id, path}, env(), 20000, &st);
  // A timeout leaves st at -1 and so counts as a failure too.
  return st == 0;
}
