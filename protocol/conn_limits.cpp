#include "protocol/conn_limits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

tconn_limits g_limits;

bool set_field(tconn_limits* l, const std::string& key, long long v) {
  struct IntField {
    const char* name;
    int tconn_limits::*field;
  };
  static const IntField kInts[] = {
      {"header_ms", &tconn_limits::header_ms},
      {"body_ms", &tconn_limits::body_ms},
      {"keepalive_idle_s", &tconn_limits::keepalive_idle_s},
      {"keepalive_interval_s", &tconn_limits::keepalive_interval_s},
      {"keepalive_count", &tconn_limits::keepalive_count},
      {"max_connections", &tconn_limits::max_connections},
      {"max_per_address", &tconn_limits::max_per_address},
      {"auth_free_failures", &tconn_limits::auth_free_failures},
      {"auth_delay_ms", &tconn_limits::auth_delay_ms},
      {"auth_delay_max_ms", &tconn_limits::auth_delay_max_ms},
      {"log_interval_ms", &tconn_limits::log_interval_ms},
  };
  if (key == "thread_stack") {
    if (v < 65536) return false;
    l->thread_stack = static_cast<size_t>(v);
    return true;
  }
  for (const IntField& f : kInts) {
    if (key == f.name) {
      if (v > 0x7fffffff) return false;
      l->*f.field = static_cast<int>(v);
      return true;
    }
  }
  return false;
}

}  // namespace

const tconn_limits& tconn_limits_get() { return g_limits; }

void tconn_limits_set(const tconn_limits& limits) { g_limits = limits; }

int tconn_limits_parse(const char* text, const tconn_limits& base, tconn_limits* out) {
  if (text == nullptr || out == nullptr) return -1;
  tconn_limits l = base;
  std::string all(text);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string pair = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq + 1 >= pair.size()) return -1;
    std::string value = pair.substr(eq + 1);
    if (value.find_first_not_of("0123456789") != std::string::npos || value.size() > 12) return -1;
    long long v = std::strtoll(value.c_str(), nullptr, 10);
    if (v <= 0 || !set_field(&l, pair.substr(0, eq), v)) return -1;
  }
  *out = l;
  return 0;
}
