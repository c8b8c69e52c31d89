#pragma once
// The program's one log. Every log line goes through here, and one function
// (in log.cpp) decides where it goes:
//
//   error lines (LOG_ERROR)     standard output, in one fixed form:
//                                 [ERROR] <unit> <function> <line> #<message>#\n
//                               coloured red (ESC[0;31m before, ESC[0;m before
//                               the newline) only when standard output is a
//                               terminal and NO_COLOR is not set, so files,
//                               pipes and the journal get plain text.
//   trace lines (trace())       standard output, the text alone: the index's,
//                               the listing's and the probe's running account
//                               ("sdb add user u1", "error open PATH!").
//   warning, info and debug     standard error, "<category>: <text>", or the
//                               text alone for the category "default": what
//                               Qt's default message handler writes.
//
// Debug lines belong to a category ("tavri.worker"); a category's debug lines
// are off unless the rules (set_rules) turn them on. Lines without a category
// are in "default", whose debug lines are on.
//
// The rules and the sink are the program's one log setting, process-wide by
// nature like the signal self-pipe: a main sets them once at start, a test
// before its threads log; both are held behind one mutex, so changing them
// while threads log is safe too. Every function here may be called from any
// thread; each line is written with one write(2), so lines of different
// threads never interleave. A program's result (out) and a progress display
// (progress) are not log lines and never reach the sink.

#include <functional>
#include <string>

namespace tavri::base::log {

// Writes one error line. `file` may be a full path; only its last component
// is printed.
void write_error(const char* file, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// How much a line matters. Only the error level has a form of its own
// (LOG_ERROR's); the others differ in which rules turn them off.
enum class Level { kError, kWarning, kInfo, kDebug };

// A named group of log lines, "tavri.worker", "tavri.config". Its debug lines
// are off unless a rule turns them on; its other lines are on unless a rule
// turns them off. Made once as a constant beside the code that logs:
//   const base::log::Category lcWorker{"tavri.worker"};
// `name` must outlive the category (a string literal).
class Category {
 public:
  explicit constexpr Category(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

// The category of trace lines.
inline constexpr Category kTrace{"tavri.trace"};

// Writes one warning, info or debug line of the category "default" (a
// newline is appended), unless a rule turns that level of "default" off.
void warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes one debug line of `category` when enabled(category).
void debug(const Category& category, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes one info line of kTrace, to standard output.
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether the debug lines of `category` are written now. For a line whose
// making costs more than its formatting.
bool enabled(const Category& category);

// Replaces the rules with those of `text`, in QT_LOGGING_RULES's syntax: rules
// separated by ';' or newlines, each "<category>[.<level>]=true|false", the
// level one of debug, info, warning, critical (none: every level), the
// category a name, or one with '*' at its start, its end or both
// ("tavri.*.debug=true", "*.debug=false"). A later rule that matches wins
// over an earlier one; a "[Rules]" line is allowed, the lines of any other
// [section] and every line that is not a rule are ignored. Error lines are
// always written. "" restores the defaults. The programs' mains pass
// QT_LOGGING_RULES here once at start; base reads no environment for it.
// A line judged while the rules change follows the old or the new ones.
void set_rules(const std::string& text);

// Receives every line that is written: its level, its category ("default"
// when it has none) and its text without the newline (an error line in its
// fixed form without colour). Called from the thread that logs, so it must be
// thread-safe itself, and must not log.
using Sink = std::function<void(Level level, const char* category, const std::string& text)>;

// Makes `sink` receive every line in place of standard output and standard
// error; an empty one restores them. Set once at start, or by a test before
// its threads log (a line being written while the sink changes goes to the
// old or the new one).
void set_sink(Sink sink);

// Writes a line that was already judged to be written (by Qt's own logging,
// which filters its messages itself): through the sink, never filtered here.
void write(Level level, const char* category, const std::string& text);

// The program's result on standard output: a command's answer (a list, a
// report, the pairing code, --help), not a log line. Written as formatted,
// no newline added, never to the sink.
void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A progress display for a person at a terminal on standard error
// ("\rchecking: 3 of 9 files"), rewritten in place: written as formatted, no
// newline added, never to the sink. The caller writes it only when standard
// error is a terminal.
void progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A value that came from the network, made safe for a log line, so that a
// peer can neither start a second line, nor send terminal escape sequences,
// nor reorder what the line shows: bytes below 0x20, 0x7f, the backslash
// itself and every byte that is not part of well-formed UTF-8 are written as
// \xNN; the C1 controls (U+0080 to U+009F), the bidirectional controls
// (U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F, U+061C) and the line
// and paragraph separators (U+2028, U+2029) as \u{hex}. Every other
// character, a Chinese or accented name or an emoji, stays as it is. At most
// kMaxShown bytes of the value are shown, never part of a character, and a
// longer one ends in "...(N bytes)". Meant as a temporary inside the call:
//   LOG_ERROR("token is error %s", Peer(value, len).c_str());
//
// kQuoted puts the shown value between double quotes and writes a double
// quote inside it as \x22 too, so that a name holding ", " or ": " reads as
// one name in a line of several fields ("user \"ann\", album \"Kids, 2024\"");
// a cut value's "...(N bytes)" follows the closing quote.
class Peer {
 public:
  static constexpr int kMaxShown = 256;
  enum Form { kBare, kQuoted };
  // `len` bytes of `data` (may hold NUL bytes); null or len < 0 show as "".
  Peer(const char* data, long len, Form form = kBare);
  // A NUL-terminated text (null shows as "").
  explicit Peer(const char* text, Form form = kBare);
  const char* c_str() const { return text_; }

 private:
  char text_[kMaxShown * 4 + 32];
};

#define LOG_ERROR(...) ::tavri::base::log::write_error(__FILE__, __func__, __LINE__, __VA_ARGS__)

}  // namespace tavri::base::log
