#pragma once
// The switches tests and benchmarks turn, read once from the environment by
// each program's main and handed to the Session; nothing below reads the
// environment for them. None is meant for production use.

#include <cstdint>
#include <string>

#include "media/media_tools.h"
#include "protocol/conn_limits.h"

namespace tavri::host {

struct TestKnobs {
  // TAVRI_TEST_LIMITS="header_ms=2000,body_ms=3000,...": shorter connection
  // limits (protocol/conn_limits.h), so that the tests of time limits, caps
  // and sign-in delays finish in seconds.
  proto::Limits limits;
  // TAVRI_TEST_CHECK_PERIOD_MS=N: the scheduled check's period in
  // milliseconds instead of the configured days; -1 when unset.
  int64_t check_period_ms = -1;
  // TAVRI_TEST_CHECK_DAY_MS=N: a day of the configured period (--check-every
  // DAYS) lasts N ms; 0 when unset (a real day).
  int64_t check_day_ms = 0;
  // TAVRI_THUMB_TIMEOUT_MS, TAVRI_THUMB_MEMORY_MB: one thumbnail or playing
  // time job's time limit and the thumbnail helper's memory budget.
  media::MediaSettings media;
  // TAVRI_TEST_COPY_STALL_MS=N: the second copy stops a child that moved no
  // byte for N ms instead of 60 s; 0 when unset.
  int copy_stall_ms = 0;
  // TAVRI_TEST_COPY_RETRY_MS=N: a failed second copy is tried again after N
  // ms each time instead of the backoff; 0 when unset.
  int copy_retry_ms = 0;
  // TAVRI_BENCH_FLUSH_ON_CONNECTION=1: every upload made durable on its
  // connection's thread, the way without the durability queue.
  bool flush_on_connection = false;
  // TAVRI_BENCH_BACKUP_QUIET_MS=N: a backup ends N ms after its last upload
  // instead of 30 s; 0 when unset.
  int backup_quiet_ms = 0;
  // TAVRI_BENCH_NO_CATALOGUE=1: serve without the catalogue (every "fi"
  // reads its file; no digests, checks or history).
  bool no_catalogue = false;

  // The knobs the environment sets. 0, or -1 with the variable and its value
  // in *error when one holds what it cannot mean (the caller refuses to
  // start); a knob that is merely out of range is logged and left default.
  static int from_environment(TestKnobs* out, std::string* error);
};

}  // namespace tavri::host
