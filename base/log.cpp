#include "base/log.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tavri::base::log {

namespace {

const char* base_name(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Colour is for a person at a terminal: output to a file, a pipe or the
// journal stays plain text, and NO_COLOR (any value) turns it off. The
// terminal is asked on every line, so a stdout redirected while running
// (dup2) is followed; the environment is read once, so no getenv runs beside
// a setenv of another thread.
bool wants_colour() {
  static const bool no_colour = std::getenv("NO_COLOR") != nullptr;
  return !no_colour && isatty(STDOUT_FILENO) == 1;
}

}  // namespace

namespace {

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes) and
// its code point; 0 when the bytes there are not one (a stray or missing
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
int utf8_sequence(const unsigned char* p, long left, uint32_t* cp) {
  // Lead byte: the sequence's length, its payload bits and the smallest code
  // point of that length (a smaller one is an overlong form).
  struct Lead {
    unsigned char first, last;
    int n;
    uint32_t mask, min;
  };
  static const Lead kLeads[] = {
      {0xc2, 0xdf, 2, 0x1f, 0x80}, {0xe0, 0xef, 3, 0x0f, 0x800}, {0xf0, 0xf4, 4, 0x07, 0x10000}};
  const Lead* lead = nullptr;
  for (const Lead& l : kLeads) {
    if (p[0] >= l.first && p[0] <= l.last) lead = &l;
  }
  if (lead == nullptr) return 0;
  const int n = lead->n;
  uint32_t v = p[0] & lead->mask;
  const uint32_t min = lead->min;
  if (left < n) return 0;
  for (int i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3fu);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

// Characters that are well-formed but must not reach a log line as they are:
// the C1 controls (U+009B is a terminal's CSI), the bidirectional embeddings,
// overrides and isolates that reorder what follows them on screen, the
// direction marks, and the line and paragraph separators.
bool is_hidden_control(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0x200e || cp == 0x200f || cp == 0x061c || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

Peer::Peer(const char* data, long len, Form form) {
  static const char kHex[] = "0123456789abcdef";
  if (data == nullptr || len < 0) len = 0;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  const long limit = len < kMaxShown ? len : kMaxShown;
  const bool quoted = form == kQuoted;
  size_t n = 0;
  if (quoted) text_[n++] = '"';
  long i = 0;
  while (i < limit) {
    unsigned char c = in[i];
    if (c >= 0x20 && c < 0x7f && c != '\\' && !(quoted && c == '"')) {
      text_[n++] = static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    int seq = c >= 0x80 ? utf8_sequence(in + i, len - i, &cp) : 0;
    if (seq == 0) {
      text_[n++] = '\\';
      text_[n++] = 'x';
      text_[n++] = kHex[c >> 4];
      text_[n++] = kHex[c & 0xf];
      ++i;
      continue;
    }
    // A character is shown whole or not at all: the cut never splits one.
    if (i + seq > limit) break;
    if (is_hidden_control(cp)) {
      n += static_cast<size_t>(std::snprintf(text_ + n, sizeof text_ - n, "\\u{%x}", static_cast<unsigned>(cp)));
    } else {
      std::memcpy(text_ + n, in + i, static_cast<size_t>(seq));
      n += static_cast<size_t>(seq);
    }
    i += seq;
  }
  if (quoted) text_[n++] = '"';
  text_[n] = '\0';
  if (i < len) std::snprintf(text_ + n, sizeof text_ - n, "...(%ld bytes)", len);
}

Peer::Peer(const char* text, Form form) : Peer(text, text ? static_cast<long>(std::strlen(text)) : 0, form) {}

namespace {

// One rule of set_rules: the category pattern without its '*'s, how it
// matches, the level it is for (-1: every level) and its verdict.
struct Rule {
  enum class Match { kWhole, kStart, kEnd, kWithin };
  std::string name;
  Match match;
  int level;
  bool on;
};

std::mutex g_lock;
std::vector<Rule> g_rules;           // guarded by g_lock
std::shared_ptr<const Sink> g_sink;  // guarded by g_lock

bool rule_matches(const Rule& r, const std::string& category) {
  switch (r.match) {
    case Rule::Match::kWhole:
      return category == r.name;
    case Rule::Match::kStart:
      return category.compare(0, r.name.size(), r.name) == 0;
    case Rule::Match::kEnd:
      return category.size() >= r.name.size() &&
             category.compare(category.size() - r.name.size(), r.name.size(), r.name) == 0;
    case Rule::Match::kWithin:
      return category.find(r.name) != std::string::npos;
  }
  return false;
}

bool level_on(Level level, const char* category) {
  if (level == Level::kError) return true;
  bool on = level != Level::kDebug || std::strcmp(category, "default") == 0;
  const std::string name = category;
  std::lock_guard<std::mutex> g(g_lock);
  for (const Rule& r : g_rules) {
    if ((r.level < 0 || r.level == static_cast<int>(level)) && rule_matches(r, name)) on = r.on;
  }
  return on;
}

std::string trimmed(const std::string& s) {
  const char* space = " \t\r";
  size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// A rule's key, "<category>[.<level>]"; false when it is not one.
bool parse_key(std::string key, Rule* r) {
  static const struct {
    const char* suffix;
    int level;
  } kLevels[] = {{".debug", static_cast<int>(Level::kDebug)},
                 {".info", static_cast<int>(Level::kInfo)},
                 {".warning", static_cast<int>(Level::kWarning)},
                 {".critical", static_cast<int>(Level::kError)}};
  r->level = -1;
  for (const auto& l : kLevels) {
    const size_t n = std::strlen(l.suffix);
    if (key.size() >= n && key.compare(key.size() - n, n, l.suffix) == 0) {
      key.resize(key.size() - n);
      r->level = l.level;
      break;
    }
  }
  const bool star_end = !key.empty() && key.back() == '*';
  if (star_end) key.pop_back();
  const bool star_start = !key.empty() && key.front() == '*';
  if (star_start) key.erase(0, 1);
  if (key.find('*') != std::string::npos) return false;
  r->match = star_start && star_end ? Rule::Match::kWithin
             : star_start           ? Rule::Match::kEnd
             : star_end             ? Rule::Match::kStart
                                    : Rule::Match::kWhole;
  r->name = key;
  return true;
}

void write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The one place that decides where a line goes and how it looks there (the
// table in log.h).
void write_default(Level level, const char* category, const std::string& text) {
  std::string line;
  int fd = STDERR_FILENO;
  if (level == Level::kError) {
    const bool colour = wants_colour();
    line = (colour ? "\033[0;31m" : "") + text + (colour ? "\033[0;m\n" : "\n");
    fd = STDOUT_FILENO;
  } else if (std::strcmp(category, kTrace.name()) == 0) {
    line = text + "\n";
    fd = STDOUT_FILENO;
  } else if (std::strcmp(category, "default") == 0) {
    line = text + "\n";
  } else {
    line = std::string(category) + ": " + text + "\n";
  }
  write_all(fd, line);
}

std::string vformat(const char* fmt, va_list ap) {
  char small[1024];
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&text[0], text.size(), fmt, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

void format_and_write(Level level, const char* category, const char* fmt, va_list ap) {
  if (!level_on(level, category)) return;
  write(level, category, vformat(fmt, ap));
}

}  // namespace

void write(Level level, const char* category, const std::string& text) {
  // A log line never changes what the code around it reports in errno.
  const int saved = errno;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard<std::mutex> g(g_lock);
    sink = g_sink;
  }
  const char* cat = category ? category : "default";
  if (sink) {
    (*sink)(level, cat, text);
  } else {
    write_default(level, cat, text);
  }
  errno = saved;
}

void set_sink(Sink sink) {
  std::shared_ptr<const Sink> s = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  g_sink = std::move(s);
}

void set_rules(const std::string& text) {
  std::vector<Rule> rules;
  bool in_rules = true;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of(";\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string section = line.substr(1, line.size() - 2);
      for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      in_rules = section == "rules";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_rules || eq == std::string::npos) continue;
    const std::string value = trimmed(line.substr(eq + 1));
    Rule r;
    if (value != "true" && value != "false") continue;
    if (!parse_key(trimmed(line.substr(0, eq)), &r)) continue;
    r.on = value == "true";
    rules.push_back(std::move(r));
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_rules.swap(rules);
}

bool enabled(const Category& category) { return level_on(Level::kDebug, category.name()); }

void write_error(const char* file, const char* func, int line, const char* fmt, ...) {
  char message[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  if (n < 0) message[0] = '\0';  // a message too long for the line is cut, never overrun
  char out[2400];
  int m = std::snprintf(out, sizeof out, "[ERROR] %s %s %d #%s#", base_name(file), func ? func : "", line, message);
  if (m < 0) return;
  size_t len = static_cast<size_t>(m) < sizeof out ? static_cast<size_t>(m) : sizeof out - 1;
  write(Level::kError, "default", std::string(out, len));
}

void warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  format_and_write(Level::kWarning, "default", fmt, ap);
  va_end(ap);
}

void info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  format_and_write(Level::kInfo, "default", fmt, ap);
  va_end(ap);
}

void debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  format_and_write(Level::kDebug, "default", fmt, ap);
  va_end(ap);
}

void debug(const Category& category, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  format_and_write(Level::kDebug, category.name(), fmt, ap);
  va_end(ap);
}

void trace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  format_and_write(Level::kInfo, kTrace.name(), fmt, ap);
  va_end(ap);
}

void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  const int saved = errno;
  write_all(STDOUT_FILENO, text);
  errno = saved;
}

void progress(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  const int saved = errno;
  write_all(STDERR_FILENO, text);
  errno = saved;
}

}  // namespace tavri::base::log
