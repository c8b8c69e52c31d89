// Peer: what a peer's bytes look like in a log line; error lines: coloured
// only for a terminal; each level on its stream, categories and their rules,
// whole lines from many threads, Qt's messages through the same sink.

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "host/log_sink.h"

using namespace tavri;

namespace {

TEST(LogPeer, EscapesWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    const char* name;
    // Some literals in the table are split in two because a hex escape in C++ takes in all hex
    // digits that follow: "\xc2\x9b2Jb" in one piece would read 9b2 as one number.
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
    // The length is passed explicitly so that a NUL inside the value is shown as \x00 instead of
    // ending it.
    EXPECT_EQ(base::log::Peer(c.in.data(), static_cast<long>(c.in.size())).c_str(), c.want);
  }
  EXPECT_STREQ(base::log::Peer(nullptr).c_str(), "");
  EXPECT_STREQ(base::log::Peer("text").c_str(), "text");
}

// Inside the quoted form a quote becomes \x22, so the first bare quote after the opening one ends
// the field. A name made to look like further fields, such as ", album Holiday", stays inside the
// quotes.
TEST(LogPeer, QuotedNamesReadAsOneField) {
  using base::log::Peer;
  const struct {
    std::string in, want;
  } cases[] = {
      {"Holiday", "\"Holiday\""},
      {"", "\"\""},
      {", album Holiday, IMG_0001.HEIC, 3407919 bytes", "\", album Holiday, IMG_0001.HEIC, 3407919 bytes\""},
      {"say \"hi\"", "\"say \\x22hi\\x22\""},
      {"bad\xff\xfe utf-8", "\"bad\\xff\\xfe utf-8\""},
      {"line\nbreak", "\"line\\x0abreak\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Peer(c.in.data(), static_cast<long>(c.in.size()), Peer::kQuoted).c_str(), c.want) << c.in;
  }
  // The bare form leaves a quote as it is.
  EXPECT_STREQ(Peer("say \"hi\"").c_str(), "say \"hi\"");
  const std::string longer(1000, 'q');
  // The mark comes after the closing quote, so it cannot be confused with the value, and it gives
  // the length of the input without the quotes.
  EXPECT_EQ(Peer(longer.c_str(), Peer::kQuoted).c_str(),
            "\"" + std::string(Peer::kMaxShown, 'q') + "\"...(1000 bytes)");
}

TEST(LogPeer, LongValueIsCutWithAMark) {
  // Exactly at the bound the value is shown whole and gets no mark.
  std::string exact(base::log::Peer::kMaxShown, 'a');
  EXPECT_EQ(base::log::Peer(exact.c_str()).c_str(), exact);
  std::string longer(1000, 'b');
  EXPECT_EQ(base::log::Peer(longer.c_str()).c_str(), std::string(base::log::Peer::kMaxShown, 'b') + "...(1000 bytes)");
  // The bound holds for the escaped form, four bytes per shown byte.
  std::string control(1000, '\x1b');
  std::string shown = base::log::Peer(control.data(), static_cast<long>(control.size())).c_str();
  // The bound counts bytes of input, not of output: each ESC byte turns into the four characters
  // \x1b, and the 15 characters of the mark come on top.
  EXPECT_EQ(shown.size(), base::log::Peer::kMaxShown * 4 + std::string("...(1000 bytes)").size());
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  // A character that would cross the bound is left out whole, never split.
  std::string cjk = std::string(base::log::Peer::kMaxShown - 1, 'c') + "\xe4\xb8\xad";
  // The three-byte character would end two bytes past the bound, so it is dropped whole and one
  // byte of the allowance stays unused. The mark still counts all of its bytes.
  EXPECT_EQ(base::log::Peer(cjk.c_str()).c_str(),
            std::string(base::log::Peer::kMaxShown - 1, 'c') + "...(" + std::to_string(cjk.size()) + " bytes)");
  // Here the same character ends exactly on the bound and is kept, with no mark.
  std::string fits = std::string(base::log::Peer::kMaxShown - 3, 'c') + "\xe4\xb8\xad";
  EXPECT_EQ(base::log::Peer(fits.c_str()).c_str(), fits);
  // Escaped characters keep within the bound too.
  std::string bidi;
  // 400 characters of three bytes each make the 1200 bytes named in the mark below.
  for (int i = 0; i < 400; ++i) bidi += "\xe2\x80\xae";
  shown = base::log::Peer(bidi.c_str()).c_str();
  EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_NE(shown.find("...(1200 bytes)"), std::string::npos);
}

// Where the child's standard output leads. Only kTerminal is a terminal to the program.
enum class Out { kPipe, kFile, kTerminal };

// What one error line looks like on `out`, written by a child process whose
// environment has NO_COLOR as given (null: unset). A child, because the
// program reads NO_COLOR once; this process never writes an error line, so
// each child reads it for itself.
std::string error_line_on(Out out, const char* no_color) {
  // The child writes to write_fd and the parent reads read_fd, whichever kind of output is set up
  // below.
  int read_fd = -1;
  int write_fd = -1;
  std::string file;
  if (out == Out::kPipe) {
    int p[2];
    if (pipe(p) != 0) return "<no pipe>";
    read_fd = p[0];
    write_fd = p[1];
  } else if (out == Out::kFile) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name into it.
    char tmpl[] = "/tmp/tavri-log-XXXXXX";
    write_fd = mkstemp(tmpl);
    if (write_fd < 0) return "<no file>";
    file = tmpl;
    // Opened a second time to get a file offset of its own. A duplicate of write_fd would share
    // the child's offset and start reading behind the line.
    read_fd = open(tmpl, O_RDONLY | O_CLOEXEC);
  } else {
    // The first descriptor is the controlling side, which the parent reads; the second is the
    // terminal the child writes to.
    if (openpty(&read_fd, &write_fd, nullptr, nullptr, nullptr) != 0) return "<no terminal>";
    struct termios raw;
    tcgetattr(write_fd, &raw);
    cfmakeraw(&raw);  // no "\n" -> "\r\n", so the bytes read are the bytes written
    tcsetattr(write_fd, TCSANOW, &raw);
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (no_color != nullptr) {
      setenv("NO_COLOR", no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    // fork copied whatever stdout still had buffered. It has to go out before dup2, or it would
    // land in front of the captured line.
    fflush(stdout);
    dup2(write_fd, STDOUT_FILENO);
    // The peer's value carries an ESC byte, so that the count of ESC bytes in the test can tell
    // colour from text that slipped through.
    LOG_ERROR("peer %s", base::log::Peer("a\x1b[2Jb").c_str());
    // Leaves without exit handlers and without flushing stdio, so the line must have left the
    // process by the time LOG_ERROR returns.
    _exit(0);
  }
  // While the parent held its own copy of the writing side open, the read loop would never see the
  // end of the output.
  close(write_fd);
  int status = 0;
  // Waiting before reading works because one short line fits into the buffer of a pipe or
  // terminal. A child that wrote more than that would block, and the parent would wait for it
  // forever.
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
  // The line names the source file and the function that logged it, so renaming error_line_on
  // changes what is expected here. What stands between this head and the message is not compared.
  const std::string line = "[ERROR] test_base_log.cpp error_line_on ";
  const std::string message = " #peer a\\x1b[2Jb#";
  struct Case {
    const char* what;
    Out out;
    // The variable counts by being set: an empty value turns colour off just as "1" does.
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
    // Must stop the test when the line is too short: the subtraction below would wrap and substr
    // would throw.
    ASSERT_GE(got.size(), head.size() + tail.size()) << got;
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    // The first newline found is also the last byte, which rules out a second line.
    EXPECT_EQ(got.find('\n'), got.size() - 1) << "one line";
    // One ESC byte starts the colour and one resets it. The peer's own was turned into the text
    // \x1b and does not count.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\x1b'), c.coloured ? 2 : 0) << "only the colour's own ESC bytes";
  }
}

// What `body` writes to the descriptor `fd` (standard output or error),
// read back from a file put in its place for the while.
std::string written_to(int fd, const std::function<void()>& body) {
  char tmpl[] = "/tmp/tavri-log-XXXXXX";
  int file = mkstemp(tmpl);
  if (file < 0) return "<no file>";
  // The open descriptor keeps the file alive without its name, so nothing stays in /tmp however
  // the test ends.
  unlink(tmpl);
  // Text already buffered belongs to the real stream and must go there before the descriptor is
  // replaced.
  fflush(nullptr);
  int saved = dup(fd);
  dup2(file, fd);
  // The descriptor is put back right afterwards without another flush, so body's output counts
  // only if it has reached the descriptor when body returns.
  body();
  dup2(saved, fd);
  close(saved);
  std::string got;
  char piece[4096];
  ssize_t n;
  // pread takes its own position. The file's shared offset stands behind the last byte written,
  // where a plain read would find nothing.
  for (off_t at = 0; (n = pread(file, piece, sizeof piece, at)) > 0; at += n) got.append(piece, static_cast<size_t>(n));
  close(file);
  return got;
}

struct Seen {
  base::log::Level level;
  std::string category;
  std::string text;
  bool operator==(const Seen& o) const { return level == o.level && category == o.category && text == o.text; }
};

// Lets a failed comparison print the lines readably; the level appears as its number.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << static_cast<int>(s.level) << ", " << s.category << ", " << s.text << "}";
}

// Collects what reaches the sink for the while it lives; the rules and the
// sink are back to the program's defaults afterwards.
class Collect {
 public:
  // The sink keeps a pointer to this object, so the object must stay where it is while it is
  // installed; the mutex member already forbids copying. The lock lets lines logged on other
  // threads be collected too.
  Collect() {
    base::log::set_sink([this](base::log::Level level, const char* category, const std::string& text) {
      std::lock_guard<std::mutex> g(lock_);
      seen_.push_back({level, category, text});
    });
  }
  // The sink is taken out first, while the lock and the vector still exist; members are destroyed
  // only after this body has run.
  ~Collect() {
    base::log::set_sink(nullptr);
    base::log::set_rules("");
  }
  // Hands out a copy made under the lock, so the caller can look through it while further lines
  // arrive.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::vector<Seen> seen_;
};

TEST(LogSink, EachLevelGoesToItsStreamInItsForm) {
  // Only the first of the two is switched on by the rule set before the loop; the second shows
  // that a named category is silent without one.
  const base::log::Category on{"tavri.test"};
  const base::log::Category off{"tavri.quiet"};
  // Ordinary lines get a newline added, while out() and progress() write just the bytes they are
  // given. Trace lines go to standard output with the results, the other levels shown here to
  // standard error. The "qt.quiet" row shows that write() does not ask the rules: its debug line
  // appears though no rule turns that category on.
  struct Case {
    const char* what;
    std::function<void()> log;
    std::string out;  // on standard output
    std::string err;  // on standard error
  } cases[] = {
      {"warning", [] { base::log::warning("no %s", "tray"); }, "", "no tray\n"},
      {"info", [] { base::log::info("stored: %d", 3); }, "", "stored: 3\n"},
      {"debug without a category", [] { base::log::debug("server waiting"); }, "", "server waiting\n"},
      {"debug of an enabled category", [&] { base::log::debug(on, "vec_wait size: %d", 1); }, "",
       "tavri.test: vec_wait size: 1\n"},
      {"debug of a category not enabled", [&] { base::log::debug(off, "unseen"); }, "", ""},
      {"trace", [] { base::log::trace("sdb add user %s", "u1"); }, "sdb add user u1\n", ""},
      {"the program's result", [] { base::log::out("a\n\nb %d\n", 2); }, "a\n\nb 2\n", ""},
      {"a progress display", [] { base::log::progress("\rchecking: %d of %d", 1, 9); }, "", "\rchecking: 1 of 9"},
      {"a line Qt judged", [] { base::log::write(base::log::Level::kDebug, "qt.quiet", "shown"); }, "",
       "qt.quiet: shown\n"},
      {"a Qt line without a category", [] { base::log::write(base::log::Level::kWarning, nullptr, "w"); }, "", "w\n"},
  };
  base::log::set_rules("tavri.test.debug=true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    // The capture of standard error runs inside the capture of standard output, so a single run of
    // the case fills both, and a line on the wrong stream shows up as well.
    std::string out = written_to(STDOUT_FILENO, [&] { err = written_to(STDERR_FILENO, c.log); });
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  base::log::set_rules("");

  // An error line: standard output, the fixed form, plain in a file.
  std::string err;
  std::string out = written_to(STDOUT_FILENO, [&] { err = written_to(STDERR_FILENO, [] { LOG_ERROR("e %d", 7); }); });
  EXPECT_EQ(out.rfind("[ERROR] test_base_log.cpp ", 0), 0u) << out;
  // The expected ending is exactly 7 characters long, with its newline.
  EXPECT_EQ(out.substr(out.size() - 7), " #e 7#\n") << out;
  EXPECT_EQ(err, "");

  // A log line leaves errno as it was.
  errno = ENOSPC;
  // written_to makes system calls of its own after the line is logged. The check relies on those
  // succeeding, since a failing one would set errno itself.
  written_to(STDERR_FILENO, [] { base::log::info("x"); });
  EXPECT_EQ(errno, ENOSPC);
}

TEST(LogSink, ASinkReceivesLevelCategoryAndText) {
  Collect c;
  // Needed for the "tavri.worker" line alone; debug lines without a category pass without a rule.
  base::log::set_rules("tavri.worker.debug=true");
  const base::log::Category worker{"tavri.worker"};
  std::string out = written_to(STDOUT_FILENO, [&] {
    LOG_ERROR("bad %s", "x");
    base::log::warning("w");
    base::log::info("i");
    base::log::debug("d");
    base::log::debug(worker, "thread thumnail finish");
    base::log::trace("error open %s!", "/a");
    base::log::out("result\n");
  });
  EXPECT_EQ(out, "result\n") << "only the result is written, every line goes to the sink";
  std::vector<Seen> seen = c.seen();
  // Seven calls are made above and six lines arrive, because out() bypasses the sink.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].level, base::log::Level::kError);
  EXPECT_EQ(seen[0].category, "default");
  // The function is given as operator() because the call stands in a lambda. The sink gets the
  // error line in its full form, but without colour codes or a newline.
  EXPECT_EQ(seen[0].text.rfind("[ERROR] test_base_log.cpp operator() ", 0), 0u) << seen[0].text;
  EXPECT_EQ(seen[0].text.substr(seen[0].text.size() - 8), " #bad x#");
  const std::vector<Seen> rest(seen.begin() + 1, seen.end());
  // The sink receives the category separately and the text without the "tavri.worker: " prefix
  // that the stream would show. A trace line arrives as info under "tavri.trace".
  const std::vector<Seen> want = {{base::log::Level::kWarning, "default", "w"},
                                  {base::log::Level::kInfo, "default", "i"},
                                  {base::log::Level::kDebug, "default", "d"},
                                  {base::log::Level::kDebug, "tavri.worker", "thread thumnail finish"},
                                  {base::log::Level::kInfo, "tavri.trace", "error open /a!"}};
  EXPECT_EQ(rest, want);
}

// Whether a line of `level` and `category` is written under `rules`: a
// category's line is its debug line, "default" takes every level.
bool written_under(const std::string& rules, base::log::Level level, const char* category) {
  // Its destructor also resets the rules, so no table row sees the rules of the one before.
  Collect c;
  base::log::set_rules(rules);
  const base::log::Category cat{category};
  // For a named category the level passed in plays no part; only "default" goes on to choose a
  // function by level.
  if (std::string(category) != "default") {
    base::log::debug(cat, "line");
    // The two must agree, or code that asks enabled() before building a text would drop lines that
    // debug() writes, or build them for nothing.
    EXPECT_EQ(base::log::enabled(cat), !c.seen().empty()) << "enabled() says what debug() does";
  } else if (level == base::log::Level::kError) {
    written_to(STDOUT_FILENO, [] { LOG_ERROR("line"); });
  } else if (level == base::log::Level::kWarning) {
    base::log::warning("line");
  } else if (level == base::log::Level::kInfo) {
    base::log::info("line");
  } else {
    base::log::debug("line");
  }
  return !c.seen().empty();
}

// Without rules, named categories are silent at debug level and "default" is written. The last
// matching rule wins, however specific it is: "tavri.*.debug=true" after
// "tavri.config.debug=false" turns tavri.config on, and the reverse order turns it off. Error
// lines are written whatever the rules say.
TEST(LogRules, QtRuleSyntaxTurnsCategoriesOnAndOff) {
  using L = base::log::Level;
  struct Case {
    // Rules are separated by semicolons or newlines, and blanks around their parts are ignored. A
    // star works only at the start or end of a name, so "ta*ri.worker" matches nothing here. A
    // rule without a level covers all the levels tried, and a value such as "yes" leaves things as
    // they were. Lines below a header other than [Rules], in either case of letters, are skipped.
    const char* rules;
    L level;
    const char* category;
    bool written;
  } cases[] = {
      {"", L::kDebug, "tavri.worker", false},
      {"", L::kDebug, "default", true},
      {"", L::kWarning, "default", true},
      {"tavri.*.debug=true", L::kDebug, "tavri.worker", true},
      {"tavri.*.debug=true", L::kDebug, "tavri.config", true},
      {"tavri.*.debug=true", L::kDebug, "other.worker", false},
      {"", L::kDebug, "tavri.config", false},
      {"tavri.worker.debug=true;tavri.config.debug=false", L::kDebug, "tavri.worker", true},
      {"tavri.worker.debug=true;tavri.config.debug=false", L::kDebug, "tavri.config", false},
      {"tavri.*.debug=true\ntavri.config.debug=false", L::kDebug, "tavri.config", false},
      {"tavri.config.debug=false\ntavri.*.debug=true", L::kDebug, "tavri.config", true},
      {"tavri.*.debug=true;tavri.*.debug=false", L::kDebug, "tavri.window", false},
      {"*.debug=true", L::kDebug, "tavri.window", true},
      {"*worker.debug=true", L::kDebug, "tavri.worker", true},
      {"*worker.debug=true", L::kDebug, "tavri.workers", false},
      {"*work*.debug=true", L::kDebug, "tavri.workers", true},
      {"tavri.worker=true", L::kDebug, "tavri.worker", true},
      {"tavri.worker.info=true", L::kDebug, "tavri.worker", false},
      {"tavri.work.debug=true", L::kDebug, "tavri.worker", false},
      {"  tavri.worker.debug = true  ;", L::kDebug, "tavri.worker", true},
      {"tavri.worker.debug=yes", L::kDebug, "tavri.worker", false},
      {"tavri.worker.debug", L::kDebug, "tavri.worker", false},
      {"ta*ri.worker.debug=true", L::kDebug, "tavri.worker", false},
      {"[Rules]\ntavri.worker.debug=true", L::kDebug, "tavri.worker", true},
      {"[Other]\ntavri.worker.debug=true", L::kDebug, "tavri.worker", false},
      {"[Other]\n[rules]\ntavri.worker.debug=true", L::kDebug, "tavri.worker", true},
      {"default.debug=true", L::kDebug, "default", true},
      {"default.debug=true", L::kDebug, "tavri.worker", false},
      {"*.debug=false", L::kDebug, "default", false},
      {"*.debug=false", L::kInfo, "default", true},
      {"default.warning=false", L::kWarning, "default", false},
      {"default.info=false", L::kInfo, "default", false},
      {"default=false", L::kWarning, "default", false},
      {"*=false;*.critical=false", L::kError, "default", true},
  };
  for (const Case& c : cases) {
    // Several rows differ only in category or level, so the trace has to name all three parts.
    SCOPED_TRACE(std::string(c.rules) + " / " + c.category + " level " + std::to_string(static_cast<int>(c.level)));
    EXPECT_EQ(written_under(c.rules, c.level, c.category), c.written);
  }
}

TEST(LogSink, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const base::log::Category cat{"tavri.test"};
  base::log::set_rules("tavri.test.debug=true");
  auto line_of = [](int t, int i) {
    // Each thread fills its lines with a letter of its own, t = 0 with 'a' up to t = 7 with 'h',
    // so a piece of another thread's line makes a text that matches none expected.
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
           std::string(900, static_cast<char>('a' + t));
  };
  std::string out;
  // The streams go to files, so about a megabyte on each is no problem; a pipe that nobody reads
  // meanwhile would fill up and block the threads.
  std::string err = written_to(STDERR_FILENO, [&] {
    out = written_to(STDOUT_FILENO, [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) {
            const std::string text = line_of(t, i);
            // Even threads log to standard error and odd ones to standard output, so both streams
            // have several writers at once.
            if (t % 2 == 0) {
              base::log::debug(cat, "%s", text.c_str());
            } else {
              base::log::trace("%s", text.c_str());
            }
          }
        });
      }
      // Must happen inside the capture: a thread still running after it would write to the
      // restored descriptors.
      for (auto& th : threads) th.join();
    });
  });
  // No Collect lives in this test, so the rules have to be put back by hand.
  base::log::set_rules("");
  std::map<std::string, int> count;
  for (const std::string* stream : {&out, &err}) {
    std::istringstream in(*stream);
    for (std::string l; std::getline(in, l);) ++count[l];
  }
  // 8 * 300 = 2400 different lines are expected. A torn line adds unknown texts and a lost one
  // leaves a gap; should the two cancel out, the loop below still finds the missing line.
  ASSERT_EQ(count.size(), static_cast<size_t>(kThreads * kLines)) << "a line was torn or lost";
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      // Only the debug lines carry their category in front; trace lines are written bare.
      const std::string want = (t % 2 == 0 ? "tavri.test: " : "") + line_of(t, i);
      ASSERT_EQ(count[want], 1) << want.substr(0, 30);
    }
  }
}

Q_LOGGING_CATEGORY(lcQtTest, "qt.test.fonts")

TEST(LogQtHandler, QtMessagesReachTheSinkWithLevelAndCategory) {
  // Replaces the message handler of the whole process, so the test has to take it out again at its
  // end.
  host::install_qt_log_handler();
  {
    // Lives in a block of its own so that the sink is gone before the second half checks the bytes
    // on standard error.
    Collect c;
    qDebug("plain %d", 1);
    qInfo("info");
    qWarning("QFont: no family %s", "Courier New");
    qCritical("critical");
    qCWarning(lcQtTest) << "no tray";
    // qCritical arrives as a warning and not as an error. Messages without a category of their own
    // carry Qt's name for that, "default".
    const std::vector<Seen> want = {{base::log::Level::kDebug, "default", "plain 1"},
                                    {base::log::Level::kInfo, "default", "info"},
                                    {base::log::Level::kWarning, "default", "QFont: no family Courier New"},
                                    {base::log::Level::kWarning, "default", "critical"},
                                    {base::log::Level::kWarning, "qt.test.fonts", "no tray"}};
    EXPECT_EQ(c.seen(), want);
  }
  // Without a sink, the bytes Qt's own handler writes.
  std::string err = written_to(STDERR_FILENO, [] {
    qWarning("QFont: no family");
    qCWarning(lcQtTest) << "no tray";
  });
  // The prefix appears only for a named category; "default" is left off.
  EXPECT_EQ(err, "QFont: no family\nqt.test.fonts: no tray\n");
  // Null brings back Qt's built-in handler for whatever runs after this test.
  qInstallMessageHandler(nullptr);
}

}  // namespace
