#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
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

Peer::Peer(const char* data, long len) {
  static const char kHex[] = "0123456789abcdef";
  if (data == nullptr || len < 0) len = 0;
  long shown = len < kMaxShown ? len : kMaxShown;
  size_t n = 0;
  for (long i = 0; i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c > 0x7e || c == '\\') {
      text_[n++] = '\\';
      text_[n++] = 'x';
      text_[n++] = kHex[c >> 4];
      text_[n++] = kHex[c & 0xf];
    } else {
      text_[n++] = static_cast<char>(c);
    }
  }
  text_[n] = '\0';
  if (shown < len) std::snprintf(text_ + n, sizeof text_ - n, "...(%ld bytes)", len);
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
