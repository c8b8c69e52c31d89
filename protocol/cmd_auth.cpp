#include <cstring>

#include "base/bounded_copy.h"
#include "protocol/commands.h"
#include "base/tge_env.h"

namespace {

constexpr int kMaxTokenLen = 20;

int check_sign_in(tcontext* ctx, char (&user)[256]) {
  const http_header* tok = http_header_get(ctx->headers, "token");
  if (tok == nullptr || tok->value_len == 0 || tok->value_len > kMaxTokenLen) return 0;
  char token[256] = {0};
  // A NUL inside the value would hide the bytes after it from the comparison.
  if (http_header_copy(ctx->headers, "token", token, sizeof(token)) != 0) return 0;

  const http_header* u = http_header_get(ctx->headers, "user");
  if (u == nullptr || tcopy_n(user, u->value, u->value_len) < 0) return 0;
  return token_matches(ctx, token) ? 1 : 0;
}

}  // namespace

int on_cmd_auth(tcontext* ctx) {
  char user[256] = {0};
  int result = check_sign_in(ctx, user);
  if (result == 1) {
    if (ctx->peer_ip != 0) peer_trust(ctx->peer_ip);
    if (ctx->cb.evt_add_user != nullptr) ctx->cb.evt_add_user(user);
  }

  const _tge_env* env = tge_env_get();
  char answer[4096] = {0};
  int n = tformat(answer, sizeof(answer), "%s:%d\r\ndev:%s\r\nver:%s\r\n\r\n", "authr", result,
                  env != nullptr ? env->platform : "", env != nullptr ? env->version : "");
  if (n > 0) send_data(ctx->fd, answer, n);
  return 0;
}
