// Peer: what a peer's bytes look like in a log line; error lines: coloured
// only for a terminal.

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/log.h"

using namespace tavri;

namespace {

TEST(LogPeer, EscapesWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text stays", "a1b2 c3d4", "a1b2 c3d4"},
      {"newline cannot start a line", "x\n[INFO] fake", "x\\x0a[INFO] fake"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"terminal escapes", "\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"delete", "a\x7f", "a\\x7f"},
      {"accented letters stay readable", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"a Chinese album name reads as itself", "\xe5\xb0\x8f\xe6\x98\x8e\xe7\x9a\x84\xe7\x9b\xb8\xe5\x86\x8c",
       "\xe5\xb0\x8f\xe6\x98\x8e\xe7\x9a\x84\xe7\x9b\xb8\xe5\x86\x8c"},
      {"emoji stay", "Trip \xf0\x9f\x8c\x8a", "Trip \xf0\x9f\x8c\x8a"},
      {"C1 CSI, a terminal's escape in one character",
       "a\xc2\x9b"
       "2Jb",
       "a\\u{9b}2Jb"},
      {"first and last C1 control", "\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}"},
      {"no-break space after C1 stays",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"right-to-left override", "photo\xe2\x80\xaegpj.exe", "photo\\u{202e}gpj.exe"},
      {"bidi embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"bidi isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"direction marks and line separators", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8\xe2\x80\xa9",
       "\\u{200e}\\u{200f}\\u{61c}\\u{2028}\\u{2029}"},
      {"neighbours of the bidi controls stay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\\u{2029}\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"a stray continuation byte", "a\x80z", "a\\x80z"},
      {"Latin-1 is not UTF-8", "caf\xe9", "caf\\xe9"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a sequence cut short", "ab\xe4\xb8", "ab\\xe4\\xb8"},
      {"a lead byte before ASCII",
       "\xe4"
       "abc",
       "\\xe4abc"},
      {"NUL inside the value", std::string("a\0b", 3), "a\\x00b"},
      {"a backslash is escaped too", "\\x41", "\\x5cx41"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed explicitly because one row has a NUL in the middle. The comparison is
    // by content, since one side is a std::string.
    EXPECT_EQ(base::log::Peer(c.in.data(), static_cast<long>(c.in.size())).c_str(), c.want);
  }
  // Without a length, a null pointer shows as empty text.
  EXPECT_STREQ(base::log::Peer(nullptr).c_str(), "");
  EXPECT_STREQ(base::log::Peer("text").c_str(), "text");
}

TEST(LogPeer, LongValueIsCutWithAMark) {
  // A value of exactly kMaxShown bytes is shown whole and gets no mark.
  std::string exact(base::log::Peer::kMaxShown, 'a');
  EXPECT_EQ(base::log::Peer(exact.c_str()).c_str(), exact);
  std::string longer(1000, 'b');
  EXPECT_EQ(base::log::Peer(longer.c_str()).c_str(), std::string(base::log::Peer::kMaxShown, 'b') + "...(1000 bytes)");
  // The bound holds for the escaped form, four bytes per shown byte.
  std::string control(1000, '\x1b');
  // Copied into a string because the temporary Peer, and the text it owns, ends with this
  // statement.
  std::string shown = base::log::Peer(control.data(), static_cast<long>(control.size())).c_str();
  // Each ESC byte turns into the four characters \x1b. The mark comes on top of the bound and adds
  // 15 characters.
  EXPECT_EQ(shown.size(), base::log::Peer::kMaxShown * 4 + std::string("...(1000 bytes)").size());
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  // A character that would cross the bound is left out whole, never split.
  std::string cjk = std::string(base::log::Peer::kMaxShown - 1, 'c') + "\xe4\xb8\xad";
  // The input is kMaxShown + 2 bytes long. One byte of room is left when the three-byte character
  // comes, so it is dropped and the mark gives the full input length.
  EXPECT_EQ(base::log::Peer(cjk.c_str()).c_str(),
            std::string(base::log::Peer::kMaxShown - 1, 'c') + "...(" + std::to_string(cjk.size()) + " bytes)");
  // Here the character ends exactly on the bound, so nothing is cut.
  std::string fits = std::string(base::log::Peer::kMaxShown - 3, 'c') + "\xe4\xb8\xad";
  EXPECT_EQ(base::log::Peer(fits.c_str()).c_str(), fits);
  // Escaped characters keep within the bound too.
  std::string bidi;
  // 400 characters of three bytes each make the 1200 in the mark, which counts input bytes and not
  // characters or escapes.
  for (int i = 0; i < 400; ++i) bidi += "\xe2\x80\xae";
  shown = base::log::Peer(bidi.c_str()).c_str();
  EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_NE(shown.find("...(1200 bytes)"), std::string::npos);
}

enum class Out { kPipe, kFile, kTerminal };

// What one error line looks like on `out`, written by a child process whose
// environment has NO_COLOR as given (null: unset). A child, because the
// program reads NO_COLOR once; this process never writes an error line, so
// each child reads it for itself.
std::string error_line_on(Out out, const char* no_color) {
  int read_fd = -1;
  int write_fd = -1;
  std::string file;
  if (out == Out::kPipe) {
    int p[2];
    // A failed setup answers a short text in angle brackets; it is too short for the caller's size
    // check, which then prints it.
    if (pipe(p) != 0) return "<no pipe>";
    read_fd = p[0];
    write_fd = p[1];
  } else if (out == Out::kFile) {
    // A writable array, because mkstemp replaces the X characters in place.
    char tmpl[] = "/tmp/tavri-log-XXXXXX";
    write_fd = mkstemp(tmpl);
    if (write_fd < 0) return "<no file>";
    file = tmpl;
    // A second open has its own file position, so reading starts at the beginning however far the
    // child has written.
    read_fd = open(tmpl, O_RDONLY | O_CLOEXEC);
  } else {
    // The first descriptor is the controlling side, read here; the second is the terminal the
    // child writes to.
    if (openpty(&read_fd, &write_fd, nullptr, nullptr, nullptr) != 0) return "<no terminal>";
    struct termios raw;
    tcgetattr(write_fd, &raw);
    cfmakeraw(&raw);  // no "\n" -> "\r\n", so the bytes read are the bytes written
    tcsetattr(write_fd, TCSANOW, &raw);
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Changed after the fork, so the environment of the test process stays as it was.
    if (no_color != nullptr) {
      setenv("NO_COLOR", no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    // Text the child inherited in stdout's buffer must leave before the descriptor is replaced, or
    // it would end up in the captured line.
    fflush(stdout);
    dup2(write_fd, STDOUT_FILENO);
    LOG_ERROR("peer %s", base::log::Peer("a\x1b[2Jb").c_str());
    // _exit does not flush stdio, so the line arrives only if LOG_ERROR has already pushed it out.
    _exit(0);
  }
  // While this process held a write end open, reading the pipe would never reach its end.
  close(write_fd);
  int status = 0;
  // Waiting before reading works because the child writes one short line, which fits in the pipe
  // or terminal buffer.
  waitpid(pid, &status, 0);
  std::string got;
  char piece[4096];
  for (;;) {
    ssize_t n = read(read_fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a terminal whose other side is closed answers EIO
    got.append(piece, static_cast<size_t>(n));
  }
  close(read_fd);
  if (!file.empty()) unlink(file.c_str());
  return got;
}

TEST(LogError, ColouredOnlyOnATerminalWithoutNoColor) {
  // The line names the source file and the function that logged, so renaming either one means
  // changing this text. What stands between head and tail is not compared.
  const std::string line = "[ERROR] test_base_log.cpp error_line_on ";
  const std::string message = " #peer a\\x1b[2Jb#";
  struct Case {
    const char* what;
    Out out;
    // Null leaves NO_COLOR unset. In these rows the variable turns colour off by being set,
    // whatever its text.
    const char* no_color;
    bool coloured;
  } cases[] = {
      {"pipe", Out::kPipe, nullptr, false},
      {"file", Out::kFile, nullptr, false},
      {"terminal", Out::kTerminal, nullptr, true},
      {"terminal, NO_COLOR=1", Out::kTerminal, "1", false},
      {"terminal, NO_COLOR empty", Out::kTerminal, "", false},
      {"pipe, NO_COLOR=1", Out::kPipe, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = error_line_on(c.out, c.no_color);
    const std::string head = c.coloured ? "\033[0;31m" + line : line;
    const std::string tail = c.coloured ? message + "\033[0;m\n" : message + "\n";
    // Guards the subtraction below, which would wrap round if the output were shorter than the
    // tail.
    ASSERT_GE(got.size(), head.size() + tail.size()) << got;
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    EXPECT_EQ(got.find('\n'), got.size() - 1) << "one line";
    // One ESC opens the colour and one resets it; the ESC in the peer's text was escaped and must
    // not add a third.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\x1b'), c.coloured ? 2 : 0) << "only the colour's own ESC bytes";
  }
}

}  // namespace
