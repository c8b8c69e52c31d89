#include "base/server_env.h"

#include <cstring>

#include "base/bounded_copy.h"

namespace tavri::base {

namespace {

ServerEnv g_env;

// Copies at most cap - 1 bytes of a field that may lack its terminator.
void copy_field(char* dst, size_t cap, const char* src, size_t src_cap) {
  size_t n = strnlen(src, src_cap);
  if (n >= cap) n = cap - 1;
  bounded::copy_n(dst, cap, src, static_cast<long>(n));
}

}  // namespace

void set_server_env(const ServerEnv* env) {
  std::memset(&g_env, 0, sizeof g_env);
  if (env == nullptr) return;
  copy_field(g_env.version, sizeof g_env.version, env->version, sizeof env->version);
  copy_field(g_env.platform, sizeof g_env.platform, env->platform, sizeof env->platform);
}

const ServerEnv* server_env() { return &g_env; }

}  // namespace tavri::base
