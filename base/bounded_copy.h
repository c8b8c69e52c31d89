#pragma once
// The one way fixed-width text fields are filled.
//
// Every function here writes at most `cap` bytes into `dst`, always leaves it
// NUL-terminated (when cap > 0), and refuses (returns -1) a value that does not
// fit whole: on -1 `dst` holds the empty text, never a cut value.

#include <cstdarg>
#include <cstddef>

namespace tavri::base::bounded {

// Copies the NUL-terminated text `src` (null counts as empty). Returns its
// length, or -1 when it needs cap or more bytes.
int copy(char* dst, size_t cap, const char* src);

// Copies exactly `n` bytes of `src` (not necessarily NUL-terminated, may hold
// no NUL) and terminates them. Returns n, or -1 when n >= cap or n < 0.
int copy_n(char* dst, size_t cap, const char* src, long n);

// snprintf into `dst`. Returns the length written, or -1 on a formatting
// error or when the result would not fit whole.
int format(char* dst, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vformat(char* dst, size_t cap, const char* fmt, va_list ap);

// Array forms: the capacity is the array's own size.
// True when `given` (NUL-terminated, may be null) is exactly the `n`
// characters of `expected`, n > 0. Every character is compared whatever the
// first difference, so the time taken tells a guess nothing of how close it
// came.
bool same_secret(const char* expected, size_t n, const char* given);

template <size_t N>
inline int copy(char (&dst)[N], const char* src) {
  return copy(dst, N, src);
}
template <size_t N>
inline int copy_n(char (&dst)[N], const char* src, long n) {
  return copy_n(dst, N, src, n);
}

}  // namespace tavri::base::bounded
