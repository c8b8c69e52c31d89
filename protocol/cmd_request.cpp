/*
 * Reads request headers into fixed-size fields and sends whole answers. read_name and read_access
 * add their own rule to a plain header copy, so a handler can stop at the first false before it
 * builds a path. The string form of send_answer hands over to the pointer form.
 */
#include "protocol/cmd_request.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "store/album_layout.h"

namespace tavri::proto {

bool read_value(const Connection* ctx, const char* key, char* dst, size_t cap) {
  return copy_header(ctx->headers, key, dst, cap) == 0;
}

bool read_name(const Connection* ctx, const char* key, char* dst, size_t cap) {
  // Looked up before copying, so a missing key stays silent while a refused value can be logged
  // from the header entry itself.
  const HeaderEntry* h = find_header(ctx->headers, key);
  if (h == nullptr) {
    if (cap > 0) dst[0] = '\0';
    return false;
  }
  if (copy_header(ctx->headers, key, dst, cap) != 0) {
    LOG_ERROR("refused %s %s: longer than %zu bytes or holds a NUL", key,
              base::log::Peer(h->value, h->value_len).c_str(), cap > 0 ? cap - 1 : 0);
    return false;
  }
  if (!store::is_valid_name(dst)) {
    LOG_ERROR("refused %s %s: empty, \".\", \"..\", '/' or a control character", key, base::log::Peer(dst).c_str());
    return false;
  }
  return true;
}

bool read_access(const Connection* ctx, char* dst, size_t cap) {
  return read_value(ctx, "access", dst, cap) && store::has_no_control(dst);
}

bool is_private(const char* access) { return std::strcmp(access, "private") == 0; }

int send_answer(const Connection* ctx, const char* text, int len) {
  if (len <= 0) return -1;
  return send_data(ctx->fd, text, len) == len ? 0 : -1;
}

int send_answer(const Connection* ctx, const std::string& text) {
  // A larger size would not survive the cast to int below.
  if (text.size() > static_cast<size_t>(INT_MAX)) return -1;
  return send_answer(ctx, text.data(), static_cast<int>(text.size()));
}

bool thumbnail_may_be_made(const Connection* ctx, const char* raw, const char* thumb) {
  if (!base::fs::is_file_under(ctx->data_dir, raw)) return false;
  const char* slash = std::strrchr(thumb, '/');
  if (slash == nullptr) return false;
  // For a thumb of "a/b/t.jpg" the folder checked is "a/b". ENOENT passes because the folder can
  // still be made; any other failure refuses.
  const std::string folder(thumb, static_cast<size_t>(slash - thumb));
  struct stat st;
  if (base::fs::stat_under(ctx->data_dir, folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return errno == ENOENT;
}

}  // namespace tavri::proto
