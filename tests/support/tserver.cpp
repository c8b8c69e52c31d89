/*
 * Runs a real server process inside a private folder and lets a test follow it through its log
 * files. Each launch gets a number from runs_, and Spawn() builds its arguments and environment,
 * points its output at that run's logs and forks. Readiness and messages are found by polling the
 * stderr log, so no pipe can fill up and stall the server. The shared state is pid_: above 0 it
 * means a child not yet reaped, and WaitExit() and running() set it back to -1 once waitpid has
 * collected the child.
 */
#include "tests/support/tserver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// Uses the steady clock, so a change of the system time cannot stretch or cut a deadline.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A server ended by SIGKILL (9) gives 128 + 9 = 137, as a shell would report it.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Waits for `pid` up to timeout_ms; its decoded status, or -1 on timeout.
int wait_pid(pid_t pid, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return decode_status(st);
    // An interrupted call is tried again. Any other error, such as a child already reaped, gives
    // the same -1 as a timeout.
    if (r < 0 && errno != EINTR) return -1;
    if (now_ms() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string log_path(const std::string& base, int run, const char* which) {
  return base + "/logs/run" + std::to_string(run) + "." + which;
}

}  // namespace

std::string tserver_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TServer::TServer(TServerOptions options) : opt_(std::move(options)) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavri-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, zero-terminated
  // copy of the template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) base_ = buf.data();
  for (const char* sub : {"/home", "/data", "/tmp", "/albums", "/logs"}) ::mkdir((base_ + sub).c_str(), 0700);
}

TServer::~TServer() {
  // The server must be gone before its folder is removed, or it could still create files there
  // during the removal.
  if (pid_ > 0) Kill();
  if (!base_.empty() && std::getenv("TAVRI_KEEP_TEST_TMP") == nullptr) {
    // The error_code overload reports a failed removal through ec instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
}

int TServer::FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose, and getsockname then tells which port it chose. The socket is
  // closed before returning, so another process can take the port before the server binds it;
  // start() handles that by trying again.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

pid_t TServer::Spawn(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path) {
  if (opt_.bin.empty() || base_.empty()) return -1;
  std::vector<std::string> env_strings;
  auto overridden = [&](const std::string& entry) {
    // Inherited entries that are set again below are left out, so the child does not get the test
    // runner's value beside its own. The "=" belongs to the prefix: "HOME=" does not match
    // "HOMEPAGE=x".
    for (const char* k : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "TMPDIR=",
                          "QT_LOGGING_RULES=", "QT_MESSAGE_PATTERN=", "QT_FORCE_STDERR_LOGGING="}) {
      if (entry.rfind(k, 0) == 0) return true;
    }
    for (const auto& kv : opt_.env) {
      if (entry.rfind(kv.first + "=", 0) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    if (!overridden(*e)) env_strings.emplace_back(*e);
  }
  env_strings.push_back("HOME=" + home());
  env_strings.push_back("XDG_DATA_HOME=" + data_home());
  env_strings.push_back("XDG_CONFIG_HOME=" + base_ + "/home/.config");
  env_strings.push_back("XDG_CACHE_HOME=" + base_ + "/home/.cache");
  env_strings.push_back("TMPDIR=" + base_ + "/tmp");
  // The options' own rules, when they give some, stand in for these.
  bool own_rules = false;
  for (const auto& kv : opt_.env) own_rules = own_rules || kv.first == "QT_LOGGING_RULES";
  if (!own_rules) env_strings.push_back("QT_LOGGING_RULES=default.debug=true");
  env_strings.push_back("QT_FORCE_STDERR_LOGGING=1");
  for (const auto& kv : opt_.env) env_strings.push_back(kv.first + "=" + kv.second);

  std::vector<std::string> argv_strings(opt_.launcher);
  argv_strings.push_back(opt_.bin);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings' own buffers, so argv_strings and env_strings must not
  // change from here until the child has called execve.
  for (auto& s : argv_strings) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) {
    for (int fd : {out_fd, err_fd, null_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return -1;
  }
  // All strings and arrays are built before the fork, because the child of a threaded process may
  // only make async-signal-safe calls. In the child, dup2 gives descriptors 0 to 2 without the
  // close-on-exec flag, and close_range closes everything from 3 up, so the server inherits none
  // of the test's sockets. A failed execve shows up as exit status 127, not as a failed Spawn().
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  return pid;
}

std::vector<std::string> TServer::ServerArgs(int port) const {
  std::vector<std::string> args{"--port", std::to_string(port)};
  if (opt_.with_root) {
    args.push_back("--root");
    args.push_back(root());
  }
  args.insert(args.end(), opt_.args.begin(), opt_.args.end());
  return args;
}

bool TServer::StartOnPort(int port) {
  if (pid_ > 0) return false;
  // Counted before the launch, so the first run logs to run1.out and run1.err, and Stderr() reads
  // this attempt's log only.
  ++runs_;
  port_ = port;
  pid_ = Spawn(ServerArgs(port), log_path(base_, runs_, "out"), log_path(base_, runs_, "err"));
  return pid_ > 0;
}

bool TServer::start() {
  // With a port from an earlier run, attempts 0 to 3 use that port and attempts 4 to 7 each pick a
  // fresh one. On a first start all eight pick fresh ones.
  bool keep_port = port_ > 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A restart keeps its port while it can; when another test's server has
    // taken it meanwhile (tests run in parallel and free ports are reused),
    // it goes on a fresh one rather than fail.
    int port = keep_port && attempt < 4 ? port_ : FreePort();
    if (port <= 0 || !StartOnPort(port)) return false;
    if (WaitReady(opt_.ready_timeout_ms)) return true;
    // Only this message leads to another attempt. Any other failure ends start() at once, with its
    // cause left in Stderr().
    bool clash = Stderr().find("Another instance is running!") != std::string::npos;
    // WaitReady() may already have reaped a server that exited, in which case pid_ is -1 and there
    // is nothing to kill.
    if (pid_ > 0) Kill();
    if (!clash) return false;
    if (keep_port && attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool TServer::WaitReady(int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    std::string err = Stderr();
    size_t listen = err.find("listen on:");
    // The second text counts only when it comes after the first, so the search starts at the
    // position of "listen on:".
    if (listen != std::string::npos && err.find("server waiting", listen) != std::string::npos) return true;
    if (!running()) return false;
    if (now_ms() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int TServer::Signal(int sig) {
  if (pid_ <= 0) return -1;
  return ::kill(pid_, sig) == 0 ? 0 : -1;
}

int TServer::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int st = wait_pid(pid_, timeout_ms);
  // After a timeout pid_ is kept, so the caller can still signal the server or wait for it again.
  if (st != -1) pid_ = -1;
  return st;
}

int TServer::Terminate(int timeout_ms) {
  if (Signal(SIGTERM) != 0) return -1;
  int st = WaitExit(timeout_ms);
  // A server that ignores SIGTERM is killed here, yet the result stays -1 so the test can tell it
  // did not stop by itself.
  if (st == -1) Kill();
  return st;
}

int TServer::Kill() {
  if (Signal(SIGKILL) != 0) return -1;
  return WaitExit(30000);
}

bool TServer::Restart(int sig) {
  if (pid_ > 0) {
    if (sig == SIGKILL) {
      Kill();
    } else {
      Terminate();
    }
  }
  return start();
}

bool TServer::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // This check reaps a server that has exited and drops its status, so a later WaitExit() or
  // Terminate() answers -1.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Leaves pid_ and runs_ alone, so it can be used while the main server runs, and Stdout() and
// Stderr() still show that server's logs.
TRunResult TServer::Run(const std::vector<std::string>& args, int timeout_ms) {
  TRunResult res;
  std::string out_path = base_ + "/logs/once" + std::to_string(++once_) + ".out";
  std::string err_path = base_ + "/logs/once" + std::to_string(once_) + ".err";
  pid_t pid = Spawn(args, out_path, err_path);
  if (pid > 0) {
    res.status = wait_pid(pid, timeout_ms);
    if (res.status == -1) {
      ::kill(pid, SIGKILL);
      // Reaps the killed process. The result is ignored so that status stays -1, which marks the
      // timeout.
      wait_pid(pid, 30000);
    }
  }
  res.out = tserver_read_file(out_path);
  res.err = tserver_read_file(err_path);
  return res;
}

std::string TServer::token() const {
  std::string t = tserver_read_file(app_data() + "/token.txt");
  return t;
}

std::string TServer::Stdout() const { return tserver_read_file(log_path(base_, runs_, "out")); }

std::string TServer::Stderr() const { return tserver_read_file(log_path(base_, runs_, "err")); }

std::string TServer::AllStdout() const {
  std::string all;
  // Covers every launch, including attempts that start() gave up because of a port clash.
  for (int i = 1; i <= runs_; ++i) all += tserver_read_file(log_path(base_, i, "out"));
  return all;
}

std::string TServer::AllStderr() const {
  std::string all;
  for (int i = 1; i <= runs_; ++i) all += tserver_read_file(log_path(base_, i, "err"));
  return all;
}

bool TServer::WaitForStderr(const std::string& text, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    // The log is searched before the clock is checked, so text already present is found even with
    // a timeout of 0. An exited server is not noticed, and the wait then lasts the full time.
    if (Stderr().find(text) != std::string::npos) return true;
    if (now_ms() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TServer::MakeRaw(const std::string& user, const std::string& access, const std::string& album) const {
  std::string path = data_dir() + "/" + user + "/" + access + "/" + album + "/raw";
  make_dirs(path);
  return path;
}
