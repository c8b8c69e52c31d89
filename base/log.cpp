#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

Peer::Peer(const char* data, long len) {
  static const char kHex[] = "0123456789abcdef";
  if (data == nullptr || len < 0) len = 0;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  const long limit = len < kMaxShown ? len : kMaxShown;
  size_t n = 0;
  long i = 0;
  while (i < limit) {
    unsigned char c = in[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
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
  text_[n] = '\0';
  if (i < len) std::snprintf(text_ + n, sizeof text_ - n, "...(%ld bytes)", len);
}

Peer::Peer(const char* text) : Peer(text, text ? static_cast<long>(std::strlen(text)) : 0) {}

void write_error(const char* file, const char* func, int line, const char* fmt, ...) {
  char message[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  if (n < 0) message[0] = '\0';  // a message too long for the line is cut, never overrun
  char out[2400];
  const bool colour = wants_colour();
  int m = std::snprintf(out, sizeof out, "%s[ERROR] %s %s %d #%s#%s\n", colour ? "\033[0;31m" : "", base_name(file),
                        func ? func : "", line, message, colour ? "\033[0;m" : "");
  if (m < 0) return;
  size_t len = static_cast<size_t>(m) < sizeof out ? static_cast<size_t>(m) : sizeof out - 1;
  std::fwrite(out, 1, len, stdout);
  std::fflush(stdout);
}

void debug(const char* fmt, ...) {
  char out[3072];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(out, sizeof out - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof out - 1 ? static_cast<size_t>(n) : sizeof out - 2;
  out[len++] = '\n';
  std::fwrite(out, 1, len, stderr);
}

}  // namespace tavri::base::log
