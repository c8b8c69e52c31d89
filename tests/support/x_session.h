#pragma once
// A private X display for tests of the desktop program under a real window
// system: Xvfb on a free display number, optionally the openbox window
// manager and a system tray (trayer). Everything started is ended by the
// destructor. Tests that need it skip when the programs are not installed
// (x_have_programs).
//
// Also small process helpers: start a program with extra environment and its
// output in a log file, wait for it with a bound, run one to completion and
// take its standard output.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

using XEnv = std::vector<std::pair<std::string, std::string>>;

// True when every named program is found in PATH.
bool x_have_programs(const std::vector<std::string>& names);

// Starts argv[0] (searched in PATH) with the environment plus `env`, stdin
// from /dev/null, stdout and stderr to `log` (appended). -1 on failure.
pid_t x_spawn(const std::vector<std::string>& argv, const XEnv& env, const std::string& log);
// Waits up to timeout_ms: the exit code, 128 + signal, or -1 (still running).
int x_wait(pid_t pid, int timeout_ms);
// SIGTERM, a short wait, then SIGKILL; reaps it.
void x_stop(pid_t pid);
// Runs to completion (killed after timeout_ms) and returns its stdout;
// *status as x_wait.
std::string x_run(const std::vector<std::string>& argv, const XEnv& env, int timeout_ms, int* status = nullptr);

class XSession {
 public:
  XSession() = default;
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Xvfb 1024x768x24, then openbox when `window_manager`, then trayer when
  // `tray` (waits until the tray has taken the system tray selection).
  // False (with the reason in error()) when something did not come up.
  bool start(const std::string& log_dir, bool window_manager, bool tray);
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }
  // DISPLAY for a child process.
  XEnv env() const { return {{"DISPLAY", display_}}; }
  // Takes a PNG of window `id` ("root" for the whole screen) into `path`.
  bool Screenshot(const std::string& id, const std::string& path) const;

 private:
  std::string display_;
  std::string error_;
  std::vector<pid_t> pids_;
};
