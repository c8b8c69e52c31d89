#include <cstring>

#include "base/bounded_copy.h"
#include "base/server_env.h"
#include "protocol/commands.h"
#include "protocol/sign_in_guard.h"

namespace tavri::proto {

namespace {

constexpr int kMaxTokenLen = 20;

// 1 for a right token and a user name, else 0. Every presented token counts
// as a check of the peer's address (sign_in_guard.h).
int check_sign_in(Connection* ctx, char (&user)[256]) {
  const HeaderEntry* tok = find_header(ctx->headers, "token");
  const HeaderEntry* u = find_header(ctx->headers, "user");
  if (tok == nullptr) return 0;
  bool right = false;
  if (tok->value_len > 0 && tok->value_len <= kMaxTokenLen) {
    char token[256] = {0};
    // A NUL inside the value would hide the bytes after it from the comparison.
    right = copy_header(ctx->headers, "token", token, sizeof(token)) == 0 && token_matches(ctx, token);
  }
  sign_in_record(ctx->peer_ip, right, tok->value, tok->value_len);
  if (!right || u == nullptr || base::bounded::copy_n(user, u->value, u->value_len) < 0) return 0;
  return 1;
}

// A token was presented and it is not this server's (a phone paired before
// the token was drawn anew, or a stranger).
bool token_given_and_wrong(Connection* ctx) {
  if (find_header(ctx->headers, "token") == nullptr) return false;
  char token[256] = {0};
  return copy_header(ctx->headers, "token", token, sizeof(token)) != 0 || !token_matches(ctx, token);
}

}  // namespace

int handle_auth(Connection* ctx) {
  // A slowed address waits before its token is even looked at; a peer that
  // left meanwhile gets nothing.
  if (find_header(ctx->headers, "token") != nullptr && !sign_in_wait_turn(ctx->fd, ctx->peer_ip)) return 0;
  char user[256] = {0};
  int result = check_sign_in(ctx, user);
  if (result == 1) {
    if (ctx->peer_ip != 0) peer_trust(ctx->peer_ip);
    if (ctx->events != nullptr) ctx->events->signed_in(user);
  } else if (ctx->events != nullptr && token_given_and_wrong(ctx)) {
    ctx->events->wrong_token(ctx->peer_ip);
  }

  const base::ServerEnv* env = base::server_env();
  char answer[4096] = {0};
  int n = base::bounded::format(answer, sizeof(answer), "%s:%d\r\ndev:%s\r\nver:%s\r\n\r\n", "authr", result,
                                env != nullptr ? env->platform : "", env != nullptr ? env->version : "");
  if (n > 0) send_data(ctx->fd, answer, n);
  return 0;
}

}  // namespace tavri::proto
