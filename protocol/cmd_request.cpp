#include "protocol/cmd_request.h"

#include <climits>
#include <cstring>

#include "store/album_layout.h"

bool cmd_value(const tcontext* ctx, const char* key, char* dst, size_t cap) {
  return http_header_copy(ctx->headers, key, dst, cap) == 0;
}

bool cmd_name(const tcontext* ctx, const char* key, char* dst, size_t cap) {
  return cmd_value(ctx, key, dst, cap) && is_valid_name(dst);
}

bool cmd_user_name(const tcontext* ctx, const char* key, char* dst, size_t cap) {
  return cmd_value(ctx, key, dst, cap) && is_valid_user_name(dst);
}

bool cmd_album_name(const tcontext* ctx, const char* key, char* dst, size_t cap) {
  return cmd_value(ctx, key, dst, cap) && is_valid_album_name(dst);
}

bool cmd_file_name(const tcontext* ctx, const char* key, char* dst, size_t cap) {
  return cmd_value(ctx, key, dst, cap) && is_valid_file_name(dst);
}

bool cmd_access(const tcontext* ctx, char* dst, size_t cap) {
  return cmd_value(ctx, "access", dst, cap) && has_no_control(dst);
}

bool cmd_is_private(const char* access) { return std::strcmp(access, "private") == 0; }

int cmd_answer(const tcontext* ctx, const char* text, int len) {
  if (len <= 0) return -1;
  return send_data(ctx->fd, text, len) == len ? 0 : -1;
}

int cmd_answer(const tcontext* ctx, const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return -1;
  return cmd_answer(ctx, text.data(), static_cast<int>(text.size()));
}
