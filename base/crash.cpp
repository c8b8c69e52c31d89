#include "base/crash.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/fs.h"

namespace tavri::base::crash {

namespace {

constexpr int kMaxFrames = 100;

// strerror_r has two signatures; these overloads accept either.
[[maybe_unused]] const char* error_text(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

// The crash handler uses only write(2) for its own texts.
void write_text(int fd, const char* text) { fs::write_all(fd, text, std::strlen(text)); }

void write_line_with_number(const char* before, int value, const char* after) {
  char digits[16];
  int pos = sizeof digits;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && pos > 1);
  if (value < 0) digits[--pos] = '-';
  write_text(STDOUT_FILENO, before);
  fs::write_all(STDOUT_FILENO, digits + pos, sizeof digits - static_cast<size_t>(pos));
  write_text(STDOUT_FILENO, after);
}

void dump_backtrace(int sig) {
  int saved_errno = errno;
  write_line_with_number("dump_backtrace on signal:", sig, "\n");

  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);

  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  write_line_with_number("backtrace() returned ", count, " addresses\n");
  char** symbols = backtrace_symbols(frames, count);
  if (symbols == nullptr) {
    char buf[128];
    write_text(STDERR_FILENO, "backtrace_symbols: ");
    write_text(STDERR_FILENO, error_text(strerror_r(errno, buf, sizeof buf), buf));
    write_text(STDERR_FILENO, "\n");
    _exit(1);
  }
  for (int i = 0; i < count; ++i) {
    write_text(STDOUT_FILENO, symbols[i]);
    write_text(STDOUT_FILENO, "\n");
  }
  std::free(symbols);

  // A signal sent by raise/kill does not recur on return; raising it again
  // (it stays pending until the handler returns) ends the process by this
  // signal in every case. A real fault recurs anyway.
  raise(sig);
  errno = saved_errno;
}

}  // namespace

int install_reporter() {
  // backtrace() loads its unwinder on first use; do that now, not in the handler.
  void* warm[1];
  backtrace(warm, 1);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = dump_backtrace;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE}) sigaction(sig, &sa, nullptr);
  return 0;
}

}  // namespace tavri::base::crash
