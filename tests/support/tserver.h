#pragma once
// Launcher of a real tavri-server for end-to-end tests.
//
// A TServer owns one temporary folder (mkdtemp under $TMPDIR or /tmp) that
// holds everything the server touches:
//   base()/home          HOME
//   base()/data          XDG_DATA_HOME; app_data() = base()/data/tavri-assistant
//                        (cfg.txt, token.txt)
//   base()/tmp           TMPDIR (the server's temporary folder)
//   base()/albums        the album root passed with --root; data_dir() is its
//                        kelpbox_data folder
//   base()/logs          the captured stdout/stderr of every run
// so tests run in parallel without seeing each other. The destructor kills a
// server still running (SIGKILL), waits for it and removes the folder (kept
// when the environment variable TAVRI_KEEP_TEST_TMP is set).
//
// start() picks a free port, starts `tavri-server --port P --root DIR`, and
// returns once the server is ready: "listen on:" and then "server waiting"
// (the accept thread runs) have appeared on its stderr. The pairing token is
// set before the listener opens, so token() is valid as soon as start() is
// true. A port taken between picking and binding is retried with another one.
//
// Every wait is bounded; nothing here blocks forever. Only one thread should
// drive a TServer. Exit statuses are the exit code, 128 + N for a server ended
// by signal N, and -1 when the wait timed out.
//
// Typical use:
//   TServer s;
//   ASSERT_TRUE(s.start()) << s.Stderr();
//   TClient c; ASSERT_TRUE(c.Connect(s.port()));
//   ... s.token(), s.data_dir() ...
//   EXPECT_EQ(s.Terminate(), 0);

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// The tavri-server that the test executable was built with (tests/CMakeLists.txt
// defines TAVRI_SERVER_BIN for every test); empty when none was built.
inline std::string tserver_default_bin() {
#ifdef TAVRI_SERVER_BIN
  return TAVRI_SERVER_BIN;
#else
  return std::string();
#endif
}

struct TServerOptions {
  std::string bin = tserver_default_bin();
  // A command the server is started through: its path (not looked up in
  // PATH) and arguments come first, then bin and the server's arguments, so
  // that it must exec bin in the same process (pid() stays the server's).
  // Empty: bin is started itself.
  std::vector<std::string> launcher;
  // Arguments after --port and --root.
  std::vector<std::string> args;
  // Pass --root base()/albums (default); false leaves the root to cfg.txt.
  bool with_root = true;
  // Extra environment variables for the server, applied last.
  std::vector<std::pair<std::string, std::string>> env;
  // Longest wait for the server to become ready.
  int ready_timeout_ms = 60000;
};

struct TRunResult {
  int status = -1;  // exit code, 128 + signal, -1 on timeout (the process was killed)
  std::string out;  // its stdout
  std::string err;  // its stderr
};

class TServer {
 public:
  explicit TServer(TServerOptions options = TServerOptions());
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Starts the server on a free port (or on the port of the previous run when
  // restarting, unless another program has taken it meanwhile: then on a
  // fresh one; port() tells) and waits until it is ready. False when it exited or did not
  // become ready in time (Stderr() tells why); a server that did not become
  // ready is killed.
  bool start();
  // Starts it on `port` exactly, once, and does not wait for readiness.
  bool StartOnPort(int port);
  // Waits for "listen on:" followed by "server waiting" in this run's stderr.
  bool WaitReady(int timeout_ms);

  // Sends `sig` to the running server; 0 or -1.
  int Signal(int sig);
  // SIGTERM and wait; the exit status.
  int Terminate(int timeout_ms = 30000);
  // SIGKILL and wait; the exit status (128 + 9).
  int Kill();
  // Waits for the server to exit; the exit status, -1 on timeout (still running).
  int WaitExit(int timeout_ms);
  // Stops the running server with `sig` (SIGTERM or SIGKILL), then starts it
  // again on the same port with the same folders. True when ready again.
  bool Restart(int sig);
  bool running();
  pid_t pid() const { return pid_; }

  // Runs tavri-server once in the same isolated environment (no --port and
  // --root are added) and waits up to timeout_ms for it to exit.
  TRunResult Run(const std::vector<std::string>& args, int timeout_ms = 30000);

  int port() const { return port_; }
  // The token in token.txt now (read on every call); empty when there is none.
  std::string token() const;
  const std::string& base() const { return base_; }
  std::string home() const { return base_ + "/home"; }
  std::string data_home() const { return base_ + "/data"; }
  std::string app_data() const { return base_ + "/data/tavri-assistant"; }
  std::string root() const { return base_ + "/albums"; }
  std::string data_dir() const { return root() + "/kelpbox_data"; }
  // Creates data_dir()/user/access/album/raw, the folder the album's files are
  // stored in (and every folder above it), and returns its path.
  std::string MakeRaw(const std::string& user, const std::string& access, const std::string& album) const;

  // Captured output of the current (or last) run, read from its log files.
  std::string Stdout() const;
  std::string Stderr() const;
  // Stdout and stderr of every run so far, in order.
  std::string AllStdout() const;
  std::string AllStderr() const;
  // Waits until this run's stderr contains `text`. True when it does.
  bool WaitForStderr(const std::string& text, int timeout_ms);

  // A TCP port that was free a moment ago (bound to port 0 and released).
  static int FreePort();

 private:
  pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path);
  std::vector<std::string> ServerArgs(int port) const;
  TServerOptions opt_;
  std::string base_;
  pid_t pid_ = -1;
  int port_ = 0;
  int runs_ = 0;
  int once_ = 0;
};

// The whole content of a file; empty when it cannot be read.
std::string tserver_read_file(const std::string& path);
