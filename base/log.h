#pragma once
// Server-side logging.
//
// Error lines go to standard output in one fixed form:
//   [ERROR] <unit> <function> <line> #<message>#\n
// coloured red (ESC[0;31m before, ESC[0;m before the newline) only when
// standard output is a terminal and NO_COLOR is not set, so files, pipes and
// the journal get plain text.
// Debug and progress lines ("server waiting", "send_data error" ...) go to the
// debug log, which is standard error, as Qt's debug log is.
//
// Both may be called from any thread; each line is written with one call so
// lines of different threads do not interleave.

namespace tavri::base::log {

// Writes one error line. `file` may be a full path; only its last component
// is printed.
void write_error(const char* file, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Writes one debug line (a newline is appended).
void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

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
class Peer {
 public:
  static constexpr int kMaxShown = 256;
  // `len` bytes of `data` (may hold NUL bytes); null or len < 0 show as "".
  Peer(const char* data, long len);
  // A NUL-terminated text (null shows as "").
  explicit Peer(const char* text);
  const char* c_str() const { return text_; }

 private:
  char text_[kMaxShown * 4 + 32];
};

#define LOG_ERROR(...) ::tavri::base::log::write_error(__FILE__, __func__, __LINE__, __VA_ARGS__)

}  // namespace tavri::base::log
