// Sign-in against a real tavri-server: the answer bytes, the configuration
// rewrite, and the pairing token's life (file, restart, reset, never logged).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"

namespace {

// The whole answer, header lines and closing blank line, is compared with what sign_in collected
// up to the close, so one stray or missing byte fails a case. The two differ in the digit after
// "authr:".
const char kAnswerOk[] = "authr:1\r\ndev:mac\r\nver:1.0.0\r\n\r\n";
const char kAnswerBad[] = "authr:0\r\ndev:mac\r\nver:1.0.0\r\n\r\n";

// Everything the server sends to one sign-in, up to its close.
std::string sign_in(int port, const std::string& user, const std::string& token) {
  TClient c;
  // Each failure returns text in angle brackets, which can equal neither expected answer. A lost
  // connection, or an answer without a close after it, thus shows up as a readable mismatch in the
  // caller's EXPECT_EQ.
  if (!c.Connect(port)) return "<no connection>";
  if (!c.SendHeaders({{"cmd", "auth"}, {"user", user}, {"token", token}, {"ver", "1"}, {"dev", "phone"}})) {
    return "<send failed>";
  }
  std::string all;
  if (!c.ReadUntilClose(&all)) return "<not closed: " + all + ">";
  return all;
}

// A file replaced by renaming a new one over it gets another inode even when its bytes are the
// same, which a comparison of contents would miss. 0 stands for a file that could not be examined.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Eight lowercase hex digits. The tests assert this before searching output for the token, because
// a search for an empty string succeeds at once and would prove nothing.
bool is_token(const std::string& t) {
  if (t.size() != 8) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The QR code in a terminal's text (UTF-8 half blocks, light = drawn) as a
// grey-scale picture, `scale` pixels per module; false when none is found.
bool qr_text_to_pgm(const std::string& text, const std::string& path, int scale) {
  // One line of text carries two rows of modules, since a character cell holds an upper and a
  // lower half.
  std::vector<std::vector<bool>> rows;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::vector<bool> top, bottom;
    bool only_blocks = true;
    for (size_t i = 0; i < line.size();) {
      // Escape sequences are skipped through their closing 'm'; they take no cell and so must not
      // shift the columns.
      if (line[i] == '\033') {
        size_t m = line.find('m', i);
        if (m == std::string::npos) break;
        i = m + 1;
      } else if (line[i] == '\r') {
        // The terminal turns "\n" into "\r\n", so the carriage return is no part of the picture.
        ++i;
      } else if (line[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
      } else if (line.compare(i, 3, "\u2588") == 0 || line.compare(i, 3, "\u2580") == 0 ||
                 line.compare(i, 3, "\u2584") == 0) {
        // The full block differs from both half blocks and so sets both rows; the upper half sets
        // top alone, the lower half bottom alone. Each is three bytes in UTF-8, hence the step of
        // 3.
        top.push_back(line.compare(i, 3, "\u2584") != 0);
        bottom.push_back(line.compare(i, 3, "\u2580") != 0);
        i += 3;
      } else {
        // Any other character means ordinary text, and the whole line is dropped, including cells
        // already read from it.
        only_blocks = false;
        break;
      }
    }
    // The smallest QR code is 21 modules wide, so blank lines and short runs of spaces are not
    // taken for part of one.
    if (!only_blocks || top.size() < 21) continue;
    rows.push_back(top);
    rows.push_back(bottom);
  }
  if (rows.size() < 21) return false;
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return false;
  // The first row sets the width: longer rows are cut to it and shorter ones filled up with dark
  // pixels, so the pixel data matches the size in the header.
  size_t w = rows[0].size();
  std::fprintf(f, "P5 %zu %zu 255\n", w * scale, rows.size() * scale);
  for (const auto& r : rows) {
    std::string line;
    // A drawn module is light, so it becomes white (255). Each module grows to scale x scale
    // pixels: the line is widened here and written scale times below, so 30 modules at scale 6
    // give 180 pixels.
    for (size_t x = 0; x < w; ++x) line.append(scale, x < r.size() && r[x] ? '\xff' : '\0');
    for (int k = 0; k < scale; ++k) std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  return true;
}

}  // namespace

TEST(ServerSignIn, AnswersByteForByteAndLeavesTheConfigurationAlone) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string token = s.token();
  ASSERT_TRUE(is_token(token)) << token;
  const std::string cfg = s.app_data() + "/cfg.txt";
  // The album root and the id of the library its data folder's marker names.
  const std::string marker = tserver_read_file(s.data_dir() + "/.tavri-library");
  // Skips the colon and the opening quote: in {"library":"... they sit at offsets 10 and 11, so
  // the id starts at 12. Rebuilding the marker around 32 characters from there checks its exact
  // length and its final newline.
  const size_t id_at = marker.find(":\"") + 2;
  ASSERT_EQ(marker, "{\"library\":\"" + marker.substr(id_at, 32) + "\"}\n");
  const std::string expected_cfg = "{\"root\":\"" + s.root() + "\",\"library\":\"" + marker.substr(id_at, 32) + "\"}";
  EXPECT_EQ(tserver_read_file(cfg), expected_cfg);

  const ino_t before = inode_of(cfg);
  // The wrong token has a valid form, and switches to ones should the server have drawn all zeros.
  // The refusals come first, so the right token must still work after them, and its repeat shows
  // that a sign-in does not use it up.
  struct {
    const char* name;
    std::string token;
    const char* answer;
  } cases[] = {
      {"wrong token", "00000000" == token ? "11111111" : "00000000", kAnswerBad},
      {"right token followed by a space", token + " ", kAnswerBad},
      {"empty token", "", kAnswerBad},
      {"right token", token, kAnswerOk},
      {"right token again", token, kAnswerOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign_in(s.port(), "u1", c.token), c.answer);
    // cfg.txt holds only the album root and its library: a sign-in has
    // nothing to save.
    EXPECT_EQ(inode_of(cfg), before) << "cfg.txt was rewritten by a sign-in";
    EXPECT_EQ(tserver_read_file(cfg), expected_cfg);
  }
  ASSERT_TRUE(s.WaitForStderr("add user: u1 => u1", 10000)) << s.Stderr();
  std::string err = s.Stderr();
  size_t first = err.find("add user: u1 => u1");
  // Searching from one past the first match finds a second registration, not the same one again.
  EXPECT_NE(err.find("add user: u1 => u1", first + 1), std::string::npos) << "two sign-ins, two registrations";
  // The server is stopped before the searches, so that what it prints while shutting down is
  // covered too.
  EXPECT_EQ(s.Terminate(), 0);
  EXPECT_EQ(s.AllStderr().find(token), std::string::npos) << "token in the log";
  EXPECT_EQ(s.AllStdout().find(token), std::string::npos) << "token on stdout without a terminal";
}

TEST(ServerSignIn, TokenFileIsPrivateStableAndResettable) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string path = s.app_data() + "/token.txt";
  const std::string first = s.token();
  ASSERT_TRUE(is_token(first)) << "'" << first << "'";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly the eight digits, with no newline after them.
  EXPECT_EQ(st.st_size, 8);

  ASSERT_TRUE(s.Restart(SIGTERM)) << s.Stderr();
  EXPECT_EQ(s.token(), first) << "the token changed across a restart";
  EXPECT_EQ(sign_in(s.port(), "u1", first), kAnswerOk);

  ASSERT_EQ(s.Terminate(), 0);
  // The reset runs as a process of its own while the server is down; the start further on must
  // then take up the new token.
  TRunResult reset = s.Run({"--reset-pairing", "--pairing"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  const std::string second = s.token();
  ASSERT_TRUE(is_token(second));
  EXPECT_NE(second, first);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // --pairing prints the payload on purpose; the log (stderr) never has it.
  EXPECT_NE(reset.out.find(",token:" + second), std::string::npos) << reset.out;
  EXPECT_EQ(reset.err.find(second), std::string::npos) << reset.err;
  EXPECT_NE(reset.err.find("every phone must scan"), std::string::npos) << reset.err;

  ASSERT_TRUE(s.start()) << s.Stderr();
  EXPECT_EQ(sign_in(s.port(), "u1", first), kAnswerBad) << "the old token still works";
  EXPECT_EQ(sign_in(s.port(), "u1", second), kAnswerOk);
  EXPECT_EQ(s.Terminate(), 0);
  EXPECT_EQ(s.AllStderr().find(first), std::string::npos);
  EXPECT_EQ(s.AllStderr().find(second), std::string::npos);
}

TEST(ServerSignIn, DamagedTokenFileIsReplaced) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  ASSERT_EQ(s.Terminate(), 0);
  const std::string path = s.app_data() + "/token.txt";
  {
    // Without O_CREAT this fails unless the first start left a token file, so the test really
    // damages an existing one.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "XYZ\n", 4), 4);
    ::close(fd);
  }
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string token = s.token();
  EXPECT_TRUE(is_token(token)) << token;
  EXPECT_EQ(sign_in(s.port(), "u1", token), kAnswerOk);
  // The damaged content must not pass as a token either.
  EXPECT_EQ(sign_in(s.port(), "u1", "XYZ"), kAnswerBad);
}

TEST(ServerSignIn, UnwritableDataFolderShowsCantGenTokenAndExitsZero) {
  TServer s;
  // The application data folder cannot exist: its place is taken by a file
  // (a mode bit would not stop root).
  ::mkdir(s.data_home().c_str(), 0700);
  // O_CREAT makes the file but not its parent folder, hence the mkdir before it.
  int fd = ::open(s.app_data().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  TRunResult r = s.Run({"--port", std::to_string(TServer::FreePort()), "--root", s.root()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cant_gen_token"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("server waiting"), std::string::npos) << "it served without a token";
}

// On a terminal the payload and its QR code are printed to stdout; stderr (the
// log) still never carries the token.
TEST(ServerSignIn, TerminalShowsPairingCodeButLogDoesNot) {
  TServer s;
  const std::string bin = tserver_default_bin();
  ASSERT_FALSE(bin.empty());
  const int port = TServer::FreePort();
  const std::string err_path = s.base() + "/logs/tty.err";
  // Prepare everything the child needs before forking.
  std::vector<std::string> env_s = {"HOME=" + s.home(), "XDG_DATA_HOME=" + s.data_home(), "TMPDIR=" + s.base() + "/tmp",
                                    "QT_FORCE_STDERR_LOGGING=1", "PATH=/usr/bin:/bin"};
  // The child's environment is built from nothing, so sanitizer settings have to be handed on
  // explicitly.
  if (const char* a = getenv("ASAN_OPTIONS")) env_s.push_back(std::string("ASAN_OPTIONS=") + a);
  if (const char* l = getenv("LSAN_OPTIONS")) env_s.push_back(std::string("LSAN_OPTIONS=") + l);
  std::vector<std::string> argv_s = {bin, "--port", std::to_string(port), "--root", s.root()};
  std::vector<char*> argv, envp;
  // These pointers lead into the strings of argv_s and env_s, so both vectors must be complete by
  // now: growing one later could move its strings.
  for (auto& a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  // Opened before the fork so that a failure is reported by the test itself. The child's copy on
  // descriptor 2 survives execve, while O_CLOEXEC closes the original.
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);

  int master = -1;
  // forkpty puts the terminal on the child's stdin, stdout and stderr; the child then points
  // stderr at the file, which keeps the log out of the terminal text.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_fd);
  std::string tty;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string marker = "tv://";
  while (std::chrono::steady_clock::now() < deadline) {
    size_t at = tty.find(marker);
    // Stops once the payload's line is complete. The later checks, the QR code's included, see
    // just the text gathered up to here.
    if (at != std::string::npos && tty.find('\n', at) != std::string::npos) break;
    pollfd p{master, POLLIN, 0};
    // The short wait lets the loop look at its deadline even when the server prints nothing.
    if (::poll(&p, 1, 200) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      tty.append(buf, static_cast<size_t>(n));
    }
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  // Waits up to about 30 s for the exit and keeps emptying the terminal meanwhile, since a child
  // blocked on a full terminal buffer could not finish. This output is thrown away.
  for (int i = 0; i < 3000 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) {
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0 && ::read(master, buf, sizeof buf) < 0) break;
  }
  ::close(master);
  const std::string token = s.token();
  ASSERT_TRUE(is_token(token));
  std::string err = tserver_read_file(err_path);
  EXPECT_NE(tty.find(",token:" + token), std::string::npos) << tty;
  EXPECT_NE(tty.find(":" + std::to_string(port) + ",token:"), std::string::npos) << tty;
  // The code on the terminal decodes back to the payload.
  const std::string pgm = s.base() + "/tmp/qr.pgm";
  ASSERT_TRUE(qr_text_to_pgm(tty, pgm, 6)) << tty;
  if (std::system("command -v zbarimg >/dev/null 2>&1") == 0) {
    std::string cmd = "zbarimg --raw -q '" + pgm + "' > '" + pgm + ".txt' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "zbarimg could not read the terminal QR code";
    std::string decoded = tserver_read_file(pgm + ".txt");
    size_t at = tty.find("tv://");
    // The payload ends at the carriage return the terminal added, or at the newline; zbarimg puts
    // a plain newline after what it decoded.
    std::string payload = tty.substr(at, tty.find_first_of("\r\n", at) - at);
    EXPECT_EQ(decoded, payload + "\n");
  } else {
    ADD_FAILURE() << "zbarimg (zbar-tools) is missing: the QR code cannot be checked";
  }
  EXPECT_EQ(err.find(token), std::string::npos) << err;
  EXPECT_NE(err.find("listen on:"), std::string::npos) << err;
  // 0 means the child is still running. If the loop above already reaped it, waitpid gives -1 and
  // no signal goes to a process id that may have been reused.
  if (::waitpid(pid, &st, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
}
