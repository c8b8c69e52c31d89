/*
 * Turns a text of settings into a Limits record: parse_limits cuts out each pair and checks its
 * digits, then set_field picks the field and checks the range. Changes gather in a local copy, so
 * one bad pair discards them all.
 */
#include "protocol/conn_limits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavri::proto {

namespace {

bool set_field(Limits* l, const std::string& key, long long v) {
  struct IntField {
    const char* name;
    int Limits::*field;
  };
  static const IntField kInts[] = {
      {"header_ms", &Limits::header_ms},
      {"body_ms", &Limits::body_ms},
      {"keepalive_idle_s", &Limits::keepalive_idle_s},
      {"keepalive_interval_s", &Limits::keepalive_interval_s},
      {"keepalive_count", &Limits::keepalive_count},
      {"max_connections", &Limits::max_connections},
      {"max_per_address", &Limits::max_per_address},
      {"unsigned_ms", &Limits::unsigned_ms},
      {"max_unsigned_per_address", &Limits::max_unsigned_per_address},
      {"auth_free_failures", &Limits::auth_free_failures},
      {"auth_delay_ms", &Limits::auth_delay_ms},
      {"auth_delay_max_ms", &Limits::auth_delay_max_ms},
      {"log_interval_ms", &Limits::log_interval_ms},
  };
  // A size_t field cannot be reached through the int member pointers above, so it is set apart,
  // with its own lower bound.
  if (key == "thread_stack") {
    if (v < 65536) return false;
    l->thread_stack = static_cast<size_t>(v);
    return true;
  }
  for (const IntField& f : kInts) {
    if (key == f.name) {
      // Keeps the cast to int exact: 2147483647 passes, 2147483648 is refused.
      if (v > 0x7fffffff) return false;
      l->*f.field = static_cast<int>(v);
      return true;
    }
  }
  return false;
}

}  // namespace

int parse_limits(const char* text, const Limits& base, Limits* out) {
  if (text == nullptr || out == nullptr) return -1;
  Limits l = base;
  std::string all(text);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string pair = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // After the last pair, size() + 1 ends the loop; an empty text or trailing comma only yields
    // an empty pair, which is skipped.
    pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq + 1 >= pair.size()) return -1;
    std::string value = pair.substr(eq + 1);
    // Signs and spaces are refused too, and at most 12 digits cannot overflow strtoll.
    if (value.find_first_not_of("0123456789") != std::string::npos || value.size() > 12) return -1;
    long long v = std::strtoll(value.c_str(), nullptr, 10);
    if (v <= 0 || !set_field(&l, pair.substr(0, eq), v)) return -1;
  }
  *out = l;
  return 0;
}

}  // namespace tavri::proto
