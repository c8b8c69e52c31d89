#include "protocol/phone_access.h"

#include <cstring>

#include "base/bounded_copy.h"
#include "protocol/connection.h"
#include "protocol/idle_mark.h"
#include "protocol/server_context.h"

namespace tavri::proto {

CodeCheck check_code(Connection* ctx, const char* code, const char* user) {
  if (user == nullptr) user = "";
  // Both lookups run whatever the first answers, so the time taken does not
  // tell which kind of code was close.
  const bool shared = token_matches(ctx, code);
  const bool off =
      base::bounded::same_secret(ctx->switched_off, strnlen(ctx->switched_off, sizeof ctx->switched_off), code);
  PhoneCodes::Match m;
  if (ctx->codes != nullptr) m = ctx->codes->match(code, user, ctx->peer_ip, ctx->fd);
  if (shared) {
    if (m.result == CodeCheck::kPhone) ctx->codes->released(ctx->fd);
    std::memset(&ctx->scope, 0, sizeof ctx->scope);
    ctx->scope.everything = 1;
    if (ctx->codes != nullptr) ctx->codes->shared_signed_in(ctx->fd, user);
    return CodeCheck::kShared;
  }
  if (m.result == CodeCheck::kPhone) {
    std::memset(&ctx->scope, 0, sizeof ctx->scope);
    if (base::bounded::copy(ctx->scope.user, m.user) < 0) {
      ctx->codes->released(ctx->fd);
      return CodeCheck::kRefused;
    }
    ctx->scope.phone = m.phone;
  }
  // The shared code while it is turned off comes from a phone paired before:
  // refused like a known code, never taken for a guess (nor logged).
  if (off && m.result == CodeCheck::kWrong) return CodeCheck::kRefused;
  return m.result;
}

bool scope_opens(const ReadScope& scope, const char* owner, const char* access) {
  if (scope.everything) return true;
  if (std::strcmp(access, "private") != 0) return true;
  return scope.user[0] != '\0' && std::strcmp(scope.user, owner) == 0;
}

void record_code_check(Connection* ctx, CodeCheck result, const char* given, long len) {
  switch (result) {
    case CodeCheck::kShared:
    case CodeCheck::kPhone:
      ctx->server->sign_in().record(ctx->peer_ip, true, given, len);
      if (ctx->peer_ip != 0) ctx->server->peers().trust_scope(ctx->peer_ip, ctx->scope);
      if (ctx->idle != nullptr) ctx->idle->set_signed_in();
      break;
    case CodeCheck::kRefused:
    case CodeCheck::kOld:
      // A code this server gave out: a known phone, not a guesser. Its own
      // line is written by the host, once.
      ctx->server->sign_in().record_known(ctx->peer_ip);
      break;
    case CodeCheck::kWrong:
      ctx->server->sign_in().record(ctx->peer_ip, false, given, len);
      break;
  }
}

}  // namespace tavri::proto
