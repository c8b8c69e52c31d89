#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/net.h"
#include "base/thread.h"
#include "protocol/command_table.h"
#include "protocol/conn_limits.h"
#include "protocol/connection.h"
#include "protocol/idle_mark.h"
#include "protocol/server_context.h"
#include "store/album_layout.h"

namespace tavri::proto {

namespace {

constexpr size_t kValueField = 256;
// The longest body of a GET that is read to be dropped; past it the
// connection ends after the answer.
constexpr int64_t kMaxDroppedBody = 1 << 20;
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";

enum class Next { kGoOn, kEnd };

// Codes the loop dispatches: requests, not answer names.
bool is_request_code(Command code) {
  const int i = static_cast<int>(code);
  return code == Command::kGet || code == Command::kPush ||
         (i >= static_cast<int>(Command::kAuth) && i <= static_cast<int>(Command::kFtime) && i % 2 == 1);
}

// Every request except "auth" (checks the token itself) and "GET" (served only
// to peers that presented the token before).
bool needs_token(Command code) { return code != Command::kAuth && code != Command::kGet && is_request_code(code); }

void release_request(Connection* ctx) {
  free_headers(ctx->headers);
  ctx->headers = nullptr;
  free_headers(ctx->params);
  ctx->params = nullptr;
}

void move_unread_to_front(Connection* ctx) {
  if (ctx->start > 0 && ctx->used > 0) std::memmove(ctx->buf, ctx->buf + ctx->start, static_cast<size_t>(ctx->used));
  ctx->start = 0;
}

// "%00" decodes to a NUL, which would end the decoded path early and serve
// another file than the one named.
bool has_encoded_nul(const char* target) { return std::strstr(target, "%00") != nullptr; }

// A GET (or HEAD, `method`) request line into ctx->url and ctx->params.
bool take_get_request(Connection* ctx, const char* method) {
  char target[kValueField];
  if (copy_header(ctx->headers, method, target, sizeof target) != 0) return false;
  ctx->head_only = std::strcmp(method, "HEAD") == 0 ? 1 : 0;
  ctx->keep_alive = 0;
  const HeaderEntry* conn = find_header(ctx->headers, "connection");
  if (conn != nullptr && conn->value_len >= 10 && strncasecmp(conn->value, "keep-alive", 10) == 0) {
    ctx->keep_alive = 1;
  }
  if (has_encoded_nul(target)) {
    // Marked as a cut target: the GET fails and the peer gets its "404 Not Found".
    ctx->cmd = Command::kGet;
    ctx->http_mode = 1;
    ctx->url = RequestTarget{};
    ctx->url.truncated = 1;
    return true;
  }
  std::unique_ptr<char[]> decoded(url_decode(target));
  if (!decoded || parse_target(&ctx->url, decoded.get()) != 0 || ctx->url.truncated) return false;
  free_headers(ctx->params);
  ctx->params = nullptr;
  if (ctx->url.params_len > 0) ctx->params = parse_query(ctx->url.params, ctx->url.params_len);
  ctx->cmd = Command::kGet;
  ctx->http_mode = 1;
  return true;
}

// The body length a GET announces: 0 and *length set when it gives none (0)
// or exactly one value that is a whole decimal (digits only, as the header
// parser left it: leading spaces dropped, trailing ones allowed); -1 for
// anything else ("41x", "0x29", "41,41", "+41", "-1", empty, too large, or
// two Content-Length lines), whose end cannot be found.
int request_body_length(const HeaderEntry* headers, int64_t* length) {
  *length = 0;
  const HeaderEntry* e = find_header(headers, "content-length");
  if (e == nullptr) return 0;
  if (find_header(e->next, "content-length") != nullptr) return -1;
  if (e->value_len == 0 || e->value[0] < '0' || e->value[0] > '9') return -1;
  return header_int64(headers, "content-length", length) == 0 ? 0 : -1;
}

// A GET or HEAD has no use for a body, but a client may send one: its bytes
// are read and dropped, so that they are never taken for the next request.
// A body that cannot be framed (chunked, or a length that is not one whole
// decimal) or is too long to be worth reading is left unread and the
// connection ends after the answer instead. False when the connection broke
// or stalled while the body was read.
bool drop_request_body(Connection* ctx) {
  const HeaderEntry* coding = find_header(ctx->headers, "transfer-encoding");
  if (coding != nullptr && !(coding->value_len == 8 && strncasecmp(coding->value, "identity", 8) == 0)) {
    ctx->keep_alive = 0;
    return true;
  }
  int64_t length = 0;
  if (request_body_length(ctx->headers, &length) != 0 || length > kMaxDroppedBody) {
    ctx->keep_alive = 0;
    return true;
  }
  if (length == 0) return true;
  int64_t here = std::min<int64_t>(length, ctx->used);
  ctx->start += static_cast<int>(here);
  ctx->used -= static_cast<int>(here);
  char sink[kBufferSize];
  for (int64_t left = length - here; left > 0;) {
    int n = base::net::recv_some(ctx->fd, sink, static_cast<int>(std::min<int64_t>(left, sizeof sink)));
    if (n <= 0) return false;
    left -= n;
  }
  return true;
}

bool take_user(Connection* ctx) {
  char user[sizeof ctx->user];
  int rc = copy_header(ctx->headers, "user", user, sizeof user);
  if (rc == -1) return true;
  if (rc != 0 || !store::is_valid_name(user)) {
    // Only a connection that presented the token is logged: "auth" comes here
    // before its token is checked, and a stranger must not write the log.
    if (ctx->verified) {
      const HeaderEntry* h = find_header(ctx->headers, "user");
      LOG_ERROR("refused user %s: too long, empty, \".\", \"..\", '/', a NUL or a control character",
                base::log::Peer(h != nullptr ? h->value : nullptr, h != nullptr ? h->value_len : 0).c_str());
    }
    return false;
  }
  // A phone code is valid only with the user key it is bound to, on every
  // request of its connection.
  if (ctx->verified && !ctx->scope.everything && std::strcmp(user, ctx->scope.user) != 0) return false;
  if (base::bounded::copy(ctx->user, user) < 0) return false;
  set_data_folder(ctx, ctx->data_dir);
  return ctx->user_dir[0] != '\0';
}

// Classifies the block in ctx->headers; false ends the loop without an answer.
bool classify(Connection* ctx) {
  ctx->cmd = Command::kNone;
  ctx->head_only = 0;
  char name[kValueField];
  int rc = copy_header(ctx->headers, "cmd", name, sizeof name);
  if (rc == -2) return false;
  if (rc == 0) {
    Command code = command_of(name);
    // "GET" comes only from a request line, which also carries its target.
    ctx->cmd = code == Command::kGet ? Command::kNone : code;
  } else if (find_header(ctx->headers, "GET") != nullptr) {
    if (!take_get_request(ctx, "GET")) return false;
  } else if (find_header(ctx->headers, "HEAD") != nullptr) {
    if (!take_get_request(ctx, "HEAD")) return false;
  } else {
    return false;
  }
  if (verify_token(ctx) != 0) return false;
  if (!take_user(ctx)) return false;
  if (ctx->cmd != Command::kGet) return true;
  // A plain GET of a trusted address is what its phone sends with no token:
  // the connection counts as signed in, as one that presented the code.
  if (ctx->idle != nullptr && ctx->server->peers().is_trusted(ctx->peer_ip) && !ctx->idle->set_signed_in()) {
    return false;
  }
  return drop_request_body(ctx);
}

Next dispatch(Connection* ctx) {
  Handler handler = is_request_code(ctx->cmd) ? ctx->server->handler(ctx->cmd) : nullptr;
  if (handler == nullptr) return Next::kEnd;
  int rc = handler(ctx);
  switch (ctx->cmd) {
    case Command::kPush:
      return rc == 0 ? Next::kGoOn : Next::kEnd;
    case Command::kGet:
      if (rc != 0) {
        send_data(ctx->fd, kNotFound, static_cast<int>(sizeof kNotFound - 1));
        return Next::kEnd;
      }
      release_request(ctx);
      return ctx->keep_alive ? Next::kGoOn : Next::kEnd;
    default:
      return Next::kEnd;
  }
}

// Waits for the next bytes of the connection. Between requests there is no
// limit (a phone may keep a connection open while its user browses); a header
// block must be whole within header_ms of its first byte; a body that moves no
// byte for body_ms fails in the read itself (the socket's receive time-out).
// False when the connection is to end.
bool wait_for_bytes(Connection* ctx, int64_t header_since, const Limits& limits) {
  if (ctx->headers != nullptr) return true;
  int wait = -1;
  if (ctx->used > 0) {
    int64_t left = header_since + limits.header_ms - base::clock::mono_ms();
    if (left <= 0) {
      base::log::debug("header block not whole within %d ms, connection %d ends", limits.header_ms, ctx->fd);
      return false;
    }
    wait = static_cast<int>(left);
  }
  int ready = base::net::wait_readable(ctx->fd, wait);
  if (ready == 0)
    base::log::debug("header block not whole within %d ms, connection %d ends", limits.header_ms, ctx->fd);
  return ready > 0;
}

// Reads, cuts header blocks and dispatches until the loop is to end.
void serve(Connection* ctx) {
  const Limits& limits = ctx->server->limits();
  int64_t header_since = 0;  // arrival of the first byte of the pending header block; 0: none pending
  for (;;) {
    int free_space = ctx->size - ctx->start - ctx->used;
    if (free_space <= 0) return;
    if (ctx->headers == nullptr && ctx->used > 0 && header_since == 0) header_since = base::clock::mono_ms();
    // Between requests the connection may be ended to make room for another.
    const bool between_requests = ctx->idle != nullptr && ctx->headers == nullptr && ctx->used == 0;
    if (between_requests) ctx->idle->set_idle(base::clock::mono_ms());
    if (!wait_for_bytes(ctx, header_since, limits)) return;
    if (between_requests && !ctx->idle->set_busy()) return;
    int n = base::net::recv_some(ctx->fd, ctx->buf + ctx->start + ctx->used, free_space);
    if (n <= 0) {
      if (n < 0 && ctx->headers != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        base::log::debug("upload body stalled for %d ms, connection %d ends", limits.body_ms, ctx->fd);
      }
      return;
    }
    if (ctx->headers == nullptr && header_since == 0) header_since = base::clock::mono_ms();
    ctx->used += n;
    for (;;) {
      if (ctx->headers == nullptr) {
        if (!take_header_block(ctx)) break;
        if (ctx->headers == nullptr) {
          // A stray empty block: dropped; a request behind it may already be here.
          header_since = 0;
          move_unread_to_front(ctx);
          if (ctx->used > 0) continue;
          break;
        }
        header_since = 0;
        if (!classify(ctx)) return;
      }
      int start_before = ctx->start;
      int used_before = ctx->used;
      if (dispatch(ctx) == Next::kEnd) return;
      if (ctx->used == 0) {
        ctx->start = 0;
        break;
      }
      // An upload that took none of the unread bytes waits for more of them.
      if (ctx->headers != nullptr && ctx->start == start_before && ctx->used == used_before) break;
    }
  }
}

}  // namespace

int init_connection(Connection* ctx, ServerContext& server, int fd, char* buf, int size, uint32_t peer_ip,
                    const char* token, ConnectionEvents* events, const char* data_dir) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->server = &server;
  ctx->fd = fd;
  ctx->buf = buf;
  ctx->size = size;
  ctx->peer_ip = peer_ip;
  ctx->events = events;
  if (token != nullptr && base::bounded::copy(ctx->token, token) < 0) return -1;
  if (data_dir != nullptr && base::bounded::copy(ctx->data_dir, data_dir) < 0) return -1;
  set_data_folder(ctx, nullptr);
  return 0;
}

void set_data_folder(Connection* ctx, const char* data_dir) {
  if (ctx == nullptr) return;
  if (data_dir != nullptr && data_dir != ctx->data_dir) base::bounded::copy(ctx->data_dir, data_dir);
  if (ctx->data_dir[0] == '\0') {
    ctx->user_dir[0] = '\0';
  } else if (ctx->user[0] != '\0') {
    base::bounded::format(ctx->user_dir, sizeof ctx->user_dir, "%s/%s", ctx->data_dir, ctx->user);
  } else {
    base::bounded::copy(ctx->user_dir, ctx->data_dir);
  }
}

int serve_connection(Connection* ctx) {
  if (ctx == nullptr || ctx->server == nullptr) return 0;
  ctx->cmd = Command::kNone;
  release_request(ctx);
  ctx->fp = nullptr;
  ctx->start_ms = ctx->last_ms = base::clock::mono_ms();
  bool sane =
      ctx->buf != nullptr && ctx->size > 0 && ctx->start >= 0 && ctx->used >= 0 && ctx->start <= ctx->size - ctx->used;
  if (sane) {
    base::net::set_timeouts(ctx->fd, ctx->server->limits().body_ms);
    serve(ctx);
  }
  discard_upload(ctx);
  ctx->last_ms = base::clock::mono_ms();
  release_request(ctx);
  return 0;
}

int send_data(int fd, const void* bytes, int count) {
  if (bytes == nullptr || count <= 0) {
    base::log::debug("send_data error %d nothing to send", fd);
    return -1;
  }
  return base::net::send_all(fd, bytes, count, 0) == count ? count : -1;
}

int take_header_block(Connection* ctx) {
  if (ctx->used >= 4) {
    const char* p = ctx->buf + ctx->start;
    const char* last = p + ctx->used - 4;
    for (; p <= last; ++p) {
      if (p[0] == '\r' && p[1] == '\n' && p[2] == '\r' && p[3] == '\n') break;
    }
    if (p <= last) {
      const char* block = ctx->buf + ctx->start;
      int length = static_cast<int>(p + 4 - block);
      ctx->start += length;
      ctx->used -= length;
      ctx->headers = parse_header_block(block, length);
      return 1;
    }
  }
  move_unread_to_front(ctx);
  return 0;
}

int verify_token(Connection* ctx) {
  if (ctx->verified || !needs_token(ctx->cmd)) return 0;
  const HeaderEntry* given = find_header(ctx->headers, "token");
  if (given == nullptr) return -1;
  char value[kValueField];
  char user[sizeof ctx->user] = "";
  int rc = copy_header(ctx->headers, "token", value, sizeof value);
  // A user key that breaks the rule or does not fit binds nothing; take_user
  // then ends the connection.
  if (copy_header(ctx->headers, "user", user, sizeof user) != 0 || !store::is_valid_name(user)) user[0] = '\0';
  // The code is looked up before the address's turn and acted on only after
  // it: the slowdown counts checks under way as failures, so the time between
  // the turn and its record must stay as short as a comparison.
  CodeCheck result = rc == 0 ? check_code(ctx, value, user) : CodeCheck::kWrong;
  if (ctx->idle != nullptr) ctx->idle->set_checking();
  if (!ctx->server->sign_in().wait_turn(ctx->fd, ctx->peer_ip)) return -1;
  record_code_check(ctx, result, given->value, given->value_len);
  if (result != CodeCheck::kShared && result != CodeCheck::kPhone) {
    if (result == CodeCheck::kWrong && ctx->events != nullptr) ctx->events->wrong_token(ctx->peer_ip);
    return -1;
  }
  ctx->verified = 1;
  if (ctx->events != nullptr) ctx->events->code_accepted(ctx->peer_ip);
  return 0;
}

bool token_matches(const Connection* ctx, const char* given) {
  return base::bounded::same_secret(ctx->token, strnlen(ctx->token, sizeof ctx->token), given);
}

}  // namespace tavri::proto
