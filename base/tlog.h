#pragma once
// Server-side logging.
//
// Error lines go to standard output in one fixed form:
//   ESC[0;31m[ERROR] <unit> <function> <line> #<message>#ESC[0;m\n
// Debug and progress lines ("server waiting", "send_data error" ...) go to the
// debug log, which is standard error, as Qt's debug log is.
//
// Both may be called from any thread; each line is written with one call so
// lines of different threads do not interleave.

// Writes one error line. `file` may be a full path; only its last component
// is printed.
void tge_log_error(const char* file, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Writes one debug line (a newline is appended).
void tge_log_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define TLOG_ERROR(...) tge_log_error(__FILE__, __func__, __LINE__, __VA_ARGS__)
