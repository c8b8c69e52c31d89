// "ls", "lsn", "lsdir" and the album summary.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store/album_index.h"
#include "store/album_layout.h"
#include "base/bounded_copy.h"
#include "protocol/cmd_request.h"
#include "protocol/commands.h"
#include "base/owners.h"
#include "base/tget_file.h"
#include "base/tlog.h"

namespace {

// The album named by a listing request: its owner (the user for a private
// album, "owner" for a public one) and the album name.
struct AlbumRequest {
  char user[128];
  char owner[128];
  char access[64];
  char dir[128];
  const char* folder_owner() const { return cmd_is_private(access) ? user : owner; }
};

bool get_album_request(const tcontext* ctx, AlbumRequest* req) {
  memset(req, 0, sizeof(*req));
  if (!cmd_user_name(ctx, "user", req->user, sizeof(req->user))) return false;
  if (!cmd_access(ctx, req->access, sizeof(req->access))) return false;
  if (!cmd_album_name(ctx, "dir", req->dir, sizeof(req->dir))) return false;
  if (!cmd_is_private(req->access) && !cmd_user_name(ctx, "owner", req->owner, sizeof(req->owner))) {
    return false;
  }
  return true;
}

int raw_folder_of(const tcontext* ctx, const AlbumRequest& req, char* out, size_t cap) {
  return album_path(out, cap, ctx->data_dir, req.folder_owner(), access_type2dir(req.access), req.dir, "raw", nullptr,
                    nullptr);
}

int ls_file_list(tcontext* ctx, const AlbumRequest& req) {
  char raw[256];
  char list[512];
  if (raw_folder_of(ctx, req, raw, sizeof(raw)) < 0) return -1;
  if (album_flist_path(list, sizeof(list), ctx->data_dir, req.folder_owner(), req.access, req.dir) < 0) {
    return -1;
  }
  if (sdb_write_file_list(raw, list, req.folder_owner(), req.access, req.dir) < 0) return -1;

  unique_fd file(open(list, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (file.valid() ? fstat(file.get(), &st) != 0 : tstat(list, &st) != 0) return -1;
  char header[512];
  int n =
      tformat(header, sizeof(header), "dir:%s\r\nlen:%" PRId64 "\r\n\r\n", req.dir, static_cast<int64_t>(st.st_size));
  if (n < 0 || send_data(ctx->fd, header, n) != n) return -1;
  if (!file.valid()) return 0;
  return send_file_body(ctx->fd, file.get(), st.st_size) == st.st_size ? 0 : -1;
}

int send_chunk(tcontext* ctx, const char* album, std::string* text) {
  char header[512];
  int n =
      tformat(header, sizeof(header), "HTTP/1.1 200 OK\r\ndir:%s\r\nlen:%zu\r\nchunk:1\r\n\r\n", album, text->size());
  if (n < 0) return -1;
  tge_log_debug("%s", tlog_peer(text->data(), static_cast<long>(text->size())).c_str());
  std::string answer(header, n);
  answer += *text;
  text->clear();
  return cmd_answer(ctx, answer);
}

int ls_chunks(tcontext* ctx, const AlbumRequest& req) {
  char raw[256];
  if (raw_folder_of(ctx, req, raw, sizeof(raw)) < 0) return -1;
  unique_dir dir(opendir(raw));
  if (!dir) return -1;
  std::string text;
  int appended = 0;
  while (struct dirent* e = readdir(dir.get())) {
    const char* name = e->d_name;
    if (!tget_is_listed_name(name)) continue;
    text += name;
    text += '\n';
    if (appended > 0 && appended % 6 == 0 && send_chunk(ctx, req.dir, &text) < 0) return -1;
    ++appended;
  }
  if (!text.empty() && send_chunk(ctx, req.dir, &text) < 0) return -1;
  return appended > 0 ? 0 : -1;
}

}  // namespace

int on_cmd_ls(tcontext* ctx) {
  AlbumRequest req;
  if (!get_album_request(ctx, &req)) return -1;
  if (http_header_get(ctx->headers, "chunk")) return ls_chunks(ctx, req);
  return ls_file_list(ctx, req);
}

int on_cmd_lsn(tcontext* ctx) {
  AlbumRequest req;
  if (!get_album_request(ctx, &req)) return -1;
  char raw[256];
  if (raw_folder_of(ctx, req, raw, sizeof(raw)) < 0) return -1;
  int count = tget_list_dir(raw, nullptr, nullptr);
  if (count < 0) return -1;
  char answer[512];
  int n = tformat(answer, sizeof(answer), "dir:%s\r\ncount:%d\r\n\r\n", req.dir, count);
  if (n < 0 || send_data(ctx->fd, answer, n) != n) return -1;
  return 0;
}

std::string album_summary(tcontext* ctx, const char* user_key, const char* access) {
  std::string text;
  char folder[512];
  if (tpath_join(folder, sizeof(folder), sizeof(folder) - 1, {ctx->data_dir, user_key, access_type2dir(access)}) < 0) {
    return text;
  }
  std::vector<std::string> albums;
  sdb_list_dir_names(folder, albums);
  for (size_t i = 0; i < albums.size(); ++i) {
    const std::string& album = albums[i];
    if (album == "thumb") continue;
    if (i != 0) text += ',';
    int count = 0;
    std::string first;
    char raw[256];
    if (tpath_join(raw, sizeof(raw), TAVRI_PATH_MAX, {folder, album.c_str(), "raw"}) >= 0) {
      count = std::max(0, tget_list_dir(raw, nullptr, nullptr));
      tget_dir_first_file_name(raw, first);
      printf("%s has file count:%d\n", tlog_peer(raw).c_str(), count);
    }
    text += album;
    text += '|';
    text += std::to_string(count);
    text += '|';
    text += first;
  }
  return text;
}

int on_cmd_lsdir(tcontext* ctx) {
  char user[128];
  char access[64] = "private";
  if (!cmd_user_name(ctx, "user", user, sizeof(user))) return -1;
  if (http_header_get(ctx->headers, "access") && !cmd_access(ctx, access, sizeof(access))) {
    return -1;
  }
  std::vector<std::string> users;
  if (!cmd_is_private(access) && http_header_get(ctx->headers, "down")) {
    sdb_list_dir_names(ctx->data_dir, users);
    std::sort(users.begin(), users.end());
  } else {
    users.push_back(user);
  }
  std::string body;
  for (const std::string& key : users) {
    body += '\n';
    body += key;
    body += ':';
    body += album_summary(ctx, key.c_str(), access);
  }
  char header[512];
  int n = tformat(header, sizeof(header), "lsdirr:%s\r\nlen:%zu\r\n\r\n", access, body.size());
  if (n < 0) return -1;
  std::string answer(header, n);
  answer += body;
  return cmd_answer(ctx, answer);
}
