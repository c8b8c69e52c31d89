/*
 * Reads the wall and monotonic clocks and reduces both to whole milliseconds, dropping the
 * remainder: 1 s and 999999 us give 1999.
 */
#include "base/clock.h"

#include <sys/time.h>
#include <time.h>

namespace tavri::base::clock {

int64_t wall_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace tavri::base::clock
