/*
 * Answers a sign-in request: the presented token is compared with the one kept in the connection's
 * context, and the result, 1 or 0, is sent back with platform and version. Only a match leads to
 * peer_trust and the add-user callback.
 */
#include <cstring>

#include "public/bounded_copy.h"
#include "public/commands.h"
#include "public/tge_env.h"

namespace {

constexpr int kMaxTokenLen = 20;

// Compares the whole zero-filled fields, so the time taken does not depend on
// where the token first differs.
bool same_field(const char (&a)[256], const char (&b)[256]) {
  unsigned char diff = 0;
  for (size_t i = 0; i < sizeof(a); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int check_sign_in(tcontext* ctx, char (&user)[256]) {
  const http_header* tok = http_header_get(ctx->headers, "token");
  if (tok == nullptr || tok->value_len == 0 || tok->value_len > kMaxTokenLen) return 0;
  char token[256] = {0};
  if (tcopy_n(token, tok->value, tok->value_len) < 0) return 0;

  const http_header* u = http_header_get(ctx->headers, "user");
  if (u == nullptr || tcopy_n(user, u->value, u->value_len) < 0) return 0;
  size_t expected_len = strnlen(ctx->token, sizeof(ctx->token));
  // An empty expected token matches nothing, and one that fills its whole field has no terminator;
  // both refuse the sign-in.
  if (expected_len == 0 || expected_len == sizeof(ctx->token)) return 0;
  // Zero-filled past the token, so bytes left behind the terminator in ctx->token cannot make
  // equal tokens differ.
  char expected[256] = {0};
  std::memcpy(expected, ctx->token, expected_len);
  return same_field(token, expected) ? 1 : 0;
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
  // A refused sign-in returns 0 too; the answer carries the outcome.
  return 0;
}
