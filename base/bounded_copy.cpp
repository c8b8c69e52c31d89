/*
 * Fills fixed-size text buffers all or nothing: a null or zero-size buffer is refused before
 * anything is written, and a value that does not fit leaves just a NUL.
 */
#include "base/bounded_copy.h"

#include <cstdio>
#include <cstring>

namespace tavri::base::bounded {

int copy(char* dst, size_t cap, const char* src) {
  if (dst == nullptr || cap == 0) return -1;
  if (src == nullptr) src = "";
  // strnlen stops at cap, so a longer src is not scanned to its end. With cap 4, "abc" gives 3 and
  // fits; "abcd" gives 4, leaves no room for the NUL and is refused.
  size_t n = strnlen(src, cap);
  if (n >= cap) {
    dst[0] = '\0';
    return -1;
  }
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}

int copy_n(char* dst, size_t cap, const char* src, long n) {
  if (dst == nullptr || cap == 0) return -1;
  if (n < 0 || static_cast<size_t>(n) >= cap || (n > 0 && src == nullptr)) {
    dst[0] = '\0';
    return -1;
  }
  if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
  dst[n] = '\0';
  return static_cast<int>(n);
}

int vformat(char* dst, size_t cap, const char* fmt, va_list ap) {
  if (dst == nullptr || cap == 0) return -1;
  int n = std::vsnprintf(dst, cap, fmt, ap);
  // vsnprintf returns the length the whole text needs, so n >= cap means it was cut.
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    dst[0] = '\0';
    return -1;
  }
  return n;
}

int format(char* dst, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vformat(dst, cap, fmt, ap);
  va_end(ap);
  return n;
}

bool same_secret(const char* expected, size_t n, const char* given) {
  if (n == 0 || given == nullptr || std::strlen(given) != n) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace tavri::base::bounded
