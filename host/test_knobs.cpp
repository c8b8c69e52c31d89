/*
 * Fills a local set of knobs from environment variables and copies it to the caller only at the
 * end, so invalid limits text, which returns -1, leaves the caller's object untouched. A number
 * that is malformed or out of range keeps its default.
 */
#include "host/test_knobs.h"

#include <cstdlib>
#include <string>

#include "base/log.h"

namespace tavri::host {

namespace {

// `text` as a whole decimal number; false when it is not one.
bool whole_number(const char* text, long long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Text left after the digits refuses the value: "12ms" stops at the m.
  if (*end != '\0') return false;
  *out = v;
  return true;
}

bool is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == "1";
}

}  // namespace

int TestKnobs::from_environment(TestKnobs* out, std::string* error) {
  TestKnobs k;
  if (const char* limits = std::getenv("TAVRI_TEST_LIMITS")) {
    if (proto::parse_limits(limits, k.limits, &k.limits) != 0) {
      if (error != nullptr) *error = std::string("invalid TAVRI_TEST_LIMITS '") + limits + "'";
      return -1;
    }
  }
  // Shared by the reads below; a failed read leaves the earlier number here, so whole_number must
  // stay first in each condition.
  long long n = 0;
  // 0 is accepted, as it turns the schedule off; -1 means unset.
  if (whole_number(std::getenv("TAVRI_TEST_CHECK_PERIOD_MS"), &n) && n >= 0) k.check_period_ms = n;
  if (whole_number(std::getenv("TAVRI_TEST_CHECK_DAY_MS"), &n) && n > 0) k.check_day_ms = n;
  std::string warnings;
  k.media = media::media_settings_from(std::getenv("TAVRI_THUMB_TIMEOUT_MS"), std::getenv("TAVRI_THUMB_MEMORY_MB"),
                                       &warnings);
  if (!warnings.empty()) LOG_ERROR("%s", warnings.c_str());
  // The upper bound keeps the cast to int exact: 2147483647 passes, 2147483648 does not.
  if (whole_number(std::getenv("TAVRI_TEST_COPY_STALL_MS"), &n) && n > 0 && n < (1LL << 31)) {
    k.copy_stall_ms = static_cast<int>(n);
  }
  if (whole_number(std::getenv("TAVRI_TEST_COPY_RETRY_MS"), &n) && n > 0 && n < (1LL << 31)) {
    k.copy_retry_ms = static_cast<int>(n);
  }
  k.flush_on_connection = is_one("TAVRI_BENCH_FLUSH_ON_CONNECTION");
  if (whole_number(std::getenv("TAVRI_BENCH_BACKUP_QUIET_MS"), &n) && n > 0 && n < (1LL << 31)) {
    k.backup_quiet_ms = static_cast<int>(n);
  }
  k.no_catalogue = is_one("TAVRI_BENCH_NO_CATALOGUE");
  *out = k;
  return 0;
}

}  // namespace tavri::host
