#include <cstring>

#include "base/bounded_copy.h"
#include "protocol/commands.h"
#include "protocol/idle_mark.h"
#include "protocol/server_context.h"

namespace tavri::proto {

namespace {

constexpr int kMaxTokenLen = 20;

// 1 for a right code and a user name, else 0; -1 when the peer left while
// its address waited for its turn. Every presented code counts as a check of
// the peer's address (sign_in_guard.h); *wrong is set when the code is none
// this server ever gave out.
int check_sign_in(Connection* ctx, char (&user)[256], bool* wrong) {
  const HeaderEntry* tok = find_header(ctx->headers, "token");
  const HeaderEntry* u = find_header(ctx->headers, "user");
  if (tok == nullptr) return 0;
  bool have_user = u != nullptr && base::bounded::copy_n(user, u->value, u->value_len) >= 0;
  CodeCheck result = CodeCheck::kWrong;
  if (tok->value_len > 0 && tok->value_len <= kMaxTokenLen) {
    char token[256] = {0};
    // A NUL inside the value would hide the bytes after it from the comparison.
    if (copy_header(ctx->headers, "token", token, sizeof(token)) == 0) {
      result = check_code(ctx, token, have_user ? user : "");
    }
  }
  // A slowed address waits before the outcome is acted on or answered; the
  // lookup above comes first so that the check under way stays short.
  if (ctx->idle != nullptr) ctx->idle->set_checking();
  if (!ctx->server->sign_in().wait_turn(ctx->fd, ctx->peer_ip)) return -1;
  record_code_check(ctx, result, tok->value, tok->value_len);
  *wrong = result == CodeCheck::kWrong;
  bool right = result == CodeCheck::kShared || result == CodeCheck::kPhone;
  return right && have_user ? 1 : 0;
}

}  // namespace

int handle_auth(Connection* ctx) {
  char user[256] = {0};
  bool wrong = false;
  int result = check_sign_in(ctx, user, &wrong);
  // A peer that left while its address waited gets nothing.
  if (result < 0) return 0;
  if (result == 1) {
    if (ctx->events != nullptr) {
      ctx->events->code_accepted(ctx->peer_ip);
      ctx->events->signed_in(user);
    }
  } else if (ctx->events != nullptr && wrong) {
    ctx->events->wrong_token(ctx->peer_ip);
  }

  char answer[4096] = {0};
  int n = base::bounded::format(answer, sizeof(answer), "%s:%d\r\ndev:%s\r\nver:%s\r\n\r\n", "authr", result,
                                ctx->server->platform(), ctx->server->version());
  if (n > 0) send_data(ctx->fd, answer, n);
  return 0;
}

}  // namespace tavri::proto
