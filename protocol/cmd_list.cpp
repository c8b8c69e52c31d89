// "ls", "lsn", "lsdir" and the album summary. Every folder is read beneath
// the data folder and no listing reports a symbolic link (base::fs::*_under).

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

#include "base/bounded_copy.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/owners.h"
#include "protocol/cmd_request.h"
#include "protocol/commands.h"
#include "protocol/server_context.h"
#include "store/album_index.h"
#include "store/album_layout.h"

namespace tavri::proto {

// What the listings answer, name by name ("ls" chunks, each album's count
// in "lsdir"), for a person who asks: QT_LOGGING_RULES="tavri.listing.debug=true"
// (off by default: a phone lists its albums again and again).
const base::log::Category lcListing{"tavri.listing"};

namespace {

// The album named by a listing request: its owner (the user for a private
// album, "owner" for a public one) and the album name.
struct AlbumRequest {
  char user[128];
  char owner[128];
  char access[64];
  char dir[128];
  const char* folder_owner() const { return is_private(access) ? user : owner; }
};

bool get_album_request(const Connection* ctx, AlbumRequest* req) {
  memset(req, 0, sizeof(*req));
  if (!read_name(ctx, "user", req->user, sizeof(req->user))) return false;
  if (!read_access(ctx, req->access, sizeof(req->access))) return false;
  if (!read_name(ctx, "dir", req->dir, sizeof(req->dir))) return false;
  if (!is_private(req->access) && !read_name(ctx, "owner", req->owner, sizeof(req->owner))) {
    return false;
  }
  return true;
}

// Also waits until the album's queued uploads are visible, so the answer holds them.
int raw_folder_of(const Connection* ctx, const AlbumRequest& req, char* out, size_t cap) {
  int n = store::album_path(out, cap, ctx->data_dir, req.folder_owner(), store::access_folder(req.access), req.dir,
                            "raw", nullptr, nullptr);
  if (n >= 0) ctx->server->queue().wait_for(out);
  return n;
}

int ls_file_list(Connection* ctx, const AlbumRequest& req) {
  char raw[256];
  char list[512];
  if (raw_folder_of(ctx, req, raw, sizeof(raw)) < 0) return -1;
  if (store::file_list_path(list, sizeof(list), ctx->data_dir, req.folder_owner(), req.access, req.dir) < 0) {
    return -1;
  }
  if (store::write_file_list(ctx->server->index(), ctx->server->media(), ctx->data_dir, raw, list, req.folder_owner(),
                             req.access, req.dir) < 0) {
    return -1;
  }

  base::UniqueFd file(base::fs::open_under(ctx->data_dir, list, O_RDONLY));
  struct stat st;
  if (file.valid() ? fstat(file.get(), &st) != 0 : base::fs::stat_under(ctx->data_dir, list, &st) != 0) return -1;
  char header[512];
  int n = base::bounded::format(header, sizeof(header), "dir:%s\r\nlen:%" PRId64 "\r\n\r\n", req.dir,
                                static_cast<int64_t>(st.st_size));
  if (n < 0 || send_data(ctx->fd, header, n) != n) return -1;
  if (!file.valid()) return 0;
  return send_file_body(ctx->fd, file.get(), st.st_size, ctx->server->limits().body_ms) == st.st_size ? 0 : -1;
}

int send_chunk(Connection* ctx, const char* album, std::string* text) {
  char header[512];
  int n = base::bounded::format(header, sizeof(header), "HTTP/1.1 200 OK\r\ndir:%s\r\nlen:%zu\r\nchunk:1\r\n\r\n",
                                album, text->size());
  if (n < 0) return -1;
  base::log::debug(lcListing, "ls chunk of \"%s\": %s", base::log::Peer(album).c_str(),
                   base::log::Peer(text->data(), static_cast<long>(text->size())).c_str());
  std::string answer(header, n);
  answer += *text;
  text->clear();
  return send_answer(ctx, answer);
}

void collect_name(void* user_data, const char* /*path*/, const char* name, int name_len) {
  static_cast<std::vector<std::string>*>(user_data)->emplace_back(name, static_cast<size_t>(name_len));
}

int ls_chunks(Connection* ctx, const AlbumRequest& req) {
  char raw[256];
  if (raw_folder_of(ctx, req, raw, sizeof(raw)) < 0) return -1;
  std::vector<std::string> names;
  if (base::fs::list_folder_under(ctx->data_dir, raw, &names, collect_name) < 0) return -1;
  std::string text;
  int appended = 0;
  for (const std::string& name : names) {
    text += name;
    text += '\n';
    if (appended > 0 && appended % 6 == 0 && send_chunk(ctx, req.dir, &text) < 0) return -1;
    ++appended;
  }
  if (!text.empty() && send_chunk(ctx, req.dir, &text) < 0) return -1;
  return appended > 0 ? 0 : -1;
}

// True when the "lsdir" answer can carry `name` as an album name or a user
// key: the summary separates albums by ',' and an album's fields by '|', and
// a user's line puts ':' between the user key and the summary. A control
// character (in a folder an older version stored or someone made by hand)
// could start a line of its own, so it is not carried either.
bool lsdir_can_carry(const std::string& name) {
  return name.find_first_of(",|:") == std::string::npos && store::has_no_control(name.c_str());
}

// An album's raw folder as its "lsdir" entry shows it: every listed entry
// counts, and the sample is the first one whose name holds no ',' (a ','
// would end the album's entry in the middle of the name) and no control
// character. Empty when there is none.
struct RawFolder {
  int count = 0;
  std::string sample;
  bool has_sample = false;
};

void take_sample(void* user_data, const char* /*path*/, const char* name, int name_len) {
  RawFolder* f = static_cast<RawFolder*>(user_data);
  if (f->has_sample || std::memchr(name, ',', static_cast<size_t>(name_len)) != nullptr ||
      !store::has_no_control(name)) {
    return;
  }
  f->sample.assign(name, static_cast<size_t>(name_len));
  f->has_sample = true;
}

}  // namespace

int handle_ls(Connection* ctx) {
  AlbumRequest req;
  if (!get_album_request(ctx, &req)) return -1;
  if (find_header(ctx->headers, "chunk")) return ls_chunks(ctx, req);
  return ls_file_list(ctx, req);
}

int handle_lsn(Connection* ctx) {
  AlbumRequest req;
  if (!get_album_request(ctx, &req)) return -1;
  char raw[256];
  if (raw_folder_of(ctx, req, raw, sizeof(raw)) < 0) return -1;
  int count = base::fs::list_folder_under(ctx->data_dir, raw, nullptr, nullptr);
  if (count < 0) return -1;
  char answer[512];
  int n = base::bounded::format(answer, sizeof(answer), "dir:%s\r\ncount:%d\r\n\r\n", req.dir, count);
  if (n < 0 || send_data(ctx->fd, answer, n) != n) return -1;
  return 0;
}

std::string album_summary(Connection* ctx, const char* user_key, const char* access) {
  std::string text;
  char folder[512];
  if (store::join_path(folder, sizeof(folder), sizeof(folder) - 1,
                       {ctx->data_dir, user_key, store::access_folder(access)}) < 0) {
    return text;
  }
  std::vector<std::string> albums;
  base::fs::list_subfolders_under(ctx->data_dir, folder, albums, true);
  // A "thumb" folder is passed over but still counts as a listed name, so the
  // album after it is preceded by ',' as phones have always read it; a
  // left-out album leaves no trace, not even its ','.
  bool after_listed = false;
  for (const std::string& album : albums) {
    if (album == "thumb") {
      after_listed = true;
      continue;
    }
    if (!lsdir_can_carry(album)) {
      ctx->server->left_out().album(user_key, store::access_folder(access), album.c_str());
      continue;
    }
    if (after_listed) text += ',';
    after_listed = true;
    RawFolder raw_folder;
    char raw[256];
    if (store::join_path(raw, sizeof(raw), store::kPathMax, {folder, album.c_str(), "raw"}) >= 0) {
      raw_folder.count = std::max(0, base::fs::list_folder_under(ctx->data_dir, raw, &raw_folder, take_sample));
      base::log::debug(lcListing, "\"%s\" has file count:%d", base::log::Peer(raw).c_str(), raw_folder.count);
    }
    text += album;
    text += '|';
    text += std::to_string(raw_folder.count);
    text += '|';
    text += raw_folder.sample;
  }
  return text;
}

int handle_lsdir(Connection* ctx) {
  char user[128];
  char access[64] = "private";
  if (!read_name(ctx, "user", user, sizeof(user))) return -1;
  if (find_header(ctx->headers, "access") && !read_access(ctx, access, sizeof(access))) {
    return -1;
  }
  std::vector<std::string> users;
  if (!is_private(access) && find_header(ctx->headers, "down")) {
    base::fs::list_subfolders_under(ctx->data_dir, ctx->data_dir, users, true);
    std::sort(users.begin(), users.end());
  } else {
    users.push_back(user);
  }
  if (users.size() == 1) {
    char folder[512];
    if (store::join_path(folder, sizeof(folder), sizeof(folder) - 1, {ctx->data_dir, user}) >= 0) {
      ctx->server->queue().wait_for(folder);
    }
  } else {
    ctx->server->queue().wait_for(ctx->data_dir);
  }
  std::string body;
  for (const std::string& key : users) {
    // A user key the line cannot carry is left out of "down" and of the
    // requesting user's own answer alike (a phone would read "x:y:Trip|…" as
    // the user "x"); the own answer then has an empty body.
    if (!lsdir_can_carry(key)) {
      ctx->server->left_out().user(key.c_str());
      continue;
    }
    body += '\n';
    body += key;
    body += ':';
    body += album_summary(ctx, key.c_str(), access);
  }
  char header[512];
  int n = base::bounded::format(header, sizeof(header), "lsdirr:%s\r\nlen:%zu\r\n\r\n", access, body.size());
  if (n < 0) return -1;
  std::string answer(header, n);
  answer += body;
  return send_answer(ctx, answer);
}

}  // namespace tavri::proto
