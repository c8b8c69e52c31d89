// "fi", "hasfile", "hasfileabs", "dur", "fsize", "ftime", "diricon", "mkdir".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/owners.h"
#include "protocol/cmd_request.h"
#include "protocol/commands.h"
#include "protocol/server_context.h"
#include "store/album_index.h"
#include "store/album_layout.h"
#include "store/catalogue.h"

namespace tavri::proto {

namespace {

// A file named by "access", "owner", "dir" and "fname", in the owner's album.
struct OwnerFile {
  char access[64];
  char owner[128];
  char dir[128];
  char fname[256];
  char path[256];
};

bool get_owner_file(const Connection* ctx, OwnerFile* f) {
  memset(f, 0, sizeof(*f));
  if (!(read_access(ctx, f->access, sizeof(f->access)) && read_name(ctx, "owner", f->owner, sizeof(f->owner)) &&
        read_name(ctx, "dir", f->dir, sizeof(f->dir)) && read_name(ctx, "fname", f->fname, sizeof(f->fname)) &&
        // Another user's private album, to a phone code, is an album that does not exist.
        scope_opens(ctx->scope, f->owner, f->access) &&
        store::album_path(f->path, sizeof(f->path), ctx->data_dir, f->owner, store::access_folder(f->access), f->dir,
                          "raw", f->fname, nullptr) >= 0)) {
    return false;
  }
  // Files of the album still in the durability queue become visible first,
  // so the answer covers what the phone has sent.
  ctx->server->queue().wait_for_beside(f->path);
  return true;
}

// Birth time where the file system records one, else the modification time,
// of `path` reached beneath the data folder.
int file_birth_time(const char* data_dir, const char* path, int64_t* seconds) {
  base::UniqueFd file(base::fs::open_under(data_dir, path, O_PATH));
  struct statx stx;
  if (!file.valid() || statx(file.get(), "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &stx) != 0) return -1;
  if (stx.stx_mask & STATX_BTIME) {
    *seconds = stx.stx_btime.tv_sec;
  } else {
    *seconds = stx.stx_mtime.tv_sec;
  }
  return 0;
}

// Every file and folder of the store is reached beneath the data folder
// (base::fs::*_under): a symbolic link there is answered as a missing file.
bool is_folder(const Connection* ctx, const char* path) { return base::fs::is_folder_under(ctx->data_dir, path); }

// The digest of the open file `fd` (facts `st`): the catalogue's when its
// row has the file's size, modification time and inode and is not marked
// damaged; otherwise read from the file (the phone asks what is stored now),
// and recorded only when the file did not change during the read and is new
// or an edit, or has the row's digest again. A damaged file's digest is never
// recorded over the good one (store::facts_change kDamaged, or other bytes
// under the row's size and time): that is for the check to report. 0 or -1.
int file_digest(const Connection* ctx, const OwnerFile& f, int fd, const struct stat& st, char digest[33]) {
  std::shared_ptr<store::Catalogue> cat = ctx->server->catalogue();
  if (!cat || cat->data_dir() != ctx->data_dir) return base::fs::fd_md5(fd, digest);
  const store::FileKey key{f.owner, store::access_folder(f.access), f.dir, f.fname};
  const store::FileFacts facts = store::facts_of(st);
  store::CatalogueRow row;
  const bool has_row = cat->find(key, &row);
  if (has_row && row.damaged_ms == 0 && row.removed_ms == 0 && store::same_facts(row.facts, facts) &&
      row.md5.size() == 32) {
    memcpy(digest, row.md5.c_str(), 33);
    return 0;
  }
  if (base::fs::fd_md5(fd, digest) != 0) return -1;
  struct stat after;
  if (fstat(fd, &after) != 0 || !store::same_facts(facts, store::facts_of(after))) return 0;
  const store::FactsChange change = has_row ? store::facts_change(row.facts, facts) : store::FactsChange::kEdited;
  if (change == store::FactsChange::kEdited || (change == store::FactsChange::kSame && row.md5 == digest)) {
    cat->record_digest(key, facts, digest, -1, base::clock::wall_ms());
  }
  return 0;
}

}  // namespace

int handle_fi(Connection* ctx) {
  OwnerFile f;
  if (!get_owner_file(ctx, &f)) return -1;
  base::UniqueFd file(base::fs::open_under(ctx->data_dir, f.path, O_RDONLY));
  struct stat st;
  if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  char digest[33];
  if (file_digest(ctx, f, file.get(), st, digest) != 0) return -1;
  char text[512];
  int n = base::bounded::format(text, sizeof(text), "md5:%s\r\nflen:%" PRId64 "\r\n\r\n", digest,
                                static_cast<int64_t>(st.st_size));
  return n < 0 ? -1 : send_answer(ctx, text, n);
}

int handle_hasfile(Connection* ctx) {
  char user[128];
  char owner[128];
  char fname[256];
  if (!ctx->user[0] || !read_name(ctx, "user", user, sizeof(user)) || !read_name(ctx, "owner", owner, sizeof(owner)) ||
      !read_name(ctx, "fname", fname, sizeof(fname))) {
    return -1;
  }
  ctx->server->queue().wait_for(ctx->user_dir);
  int has = 0;
  for (const char* access : {"private", "public"}) {
    char folder[512];
    if (store::join_path(folder, sizeof(folder), sizeof(folder) - 1, {ctx->user_dir, access}) < 0) continue;
    std::vector<std::string> albums;
    base::fs::list_subfolders_under(ctx->data_dir, folder, albums, true);
    for (const std::string& album : albums) {
      char path[256];
      if (store::join_path(path, sizeof(path), store::kPathMax, {folder, album.c_str(), "raw", fname}) >= 0 &&
          base::fs::is_file_under(ctx->data_dir, path)) {
        has = 1;
        break;
      }
    }
    if (has) break;
  }
  char text[4096];
  int n = base::bounded::format(text, sizeof(text), "hasfiler:%s\r\nhas:%d\r\n\r\n", fname, has);
  return n < 0 ? -1 : send_answer(ctx, text, n);
}

int handle_hasfileabs(Connection* ctx) {
  char user[128];
  char access[64];
  char owner[128];
  char dir[128];
  char fname[256];
  if (!read_name(ctx, "user", user, sizeof(user)) || !read_name(ctx, "access", access, sizeof(access)) ||
      !read_name(ctx, "owner", owner, sizeof(owner)) || !read_name(ctx, "dir", dir, sizeof(dir)) ||
      !read_name(ctx, "fname", fname, sizeof(fname))) {
    return -1;
  }
  char path[256];
  int len = is_private(access) ? store::join_path(path, sizeof(path), store::kPathMax, {user, "private", dir, fname})
                               : store::join_path(path, sizeof(path), store::kPathMax, {owner, access, dir, fname});
  if (len < 0) return -1;
  char album[256];
  if (store::album_path(album, sizeof(album), ctx->data_dir, is_private(access) ? user : owner,
                        store::access_folder(access), dir, nullptr, nullptr, nullptr) >= 0) {
    ctx->server->queue().wait_for(album);
  }
  // Relative to the working folder, the application data folder, not the
  // store. That folder may hold the store (the default album root): a phone's
  // own code learns nothing of what lies below the data folder by this path,
  // whose names are not held to the access rules, so there it finds nothing.
  struct stat st;
  bool has = base::fs::stat_path(path, &st) == 0;
  if (has && !ctx->scope.everything) {
    base::UniqueFd found(::open(path, O_PATH | O_CLOEXEC));
    has = found.valid() && !base::fs::lies_within(found.get(), ctx->data_dir);
  }
  char text[4096];
  int n = base::bounded::format(text, sizeof(text), "hasfileabsr:%s\r\nhas:%d\r\n\r\n", fname, has ? 1 : 0);
  return n < 0 ? -1 : send_answer(ctx, text, n);
}

int handle_dur(Connection* ctx) {
  OwnerFile f;
  struct stat st;
  if (!get_owner_file(ctx, &f) || base::fs::stat_under(ctx->data_dir, f.path, &st) != 0) return -1;
  int64_t duration = 0;
  uint64_t size = 0;
  if (store::has_playing_time(f.path)) {
    store::FileRecord* rec = ctx->server->index().add_file(f.owner, f.access, f.dir, f.fname);
    if (rec) {
      std::lock_guard<std::mutex> lock(rec->lock);
      duration = store::shown_duration(rec->duration);
      size = rec->size;
    }
  }
  char text[512];
  int n = base::bounded::format(text, sizeof(text), "fname:%s\r\nduration:%d\r\nflen:%" PRIu64 "\r\n\r\n", f.fname,
                                static_cast<int>(duration), size);
  return n < 0 ? -1 : send_answer(ctx, text, n);
}

int handle_fsize(Connection* ctx) {
  OwnerFile f;
  struct stat st;
  if (!get_owner_file(ctx, &f) || base::fs::stat_under(ctx->data_dir, f.path, &st) != 0) return -1;
  char text[512];
  int n = base::bounded::format(text, sizeof(text), "fname:%s\r\nflen:%" PRId64 "\r\n\r\n", f.fname,
                                static_cast<int64_t>(st.st_size));
  return n < 0 ? -1 : send_answer(ctx, text, n);
}

int handle_ftime(Connection* ctx) {
  OwnerFile f;
  int64_t born = 0;
  if (!get_owner_file(ctx, &f) || file_birth_time(ctx->data_dir, f.path, &born) != 0) return -1;
  char text[512];
  int n = base::bounded::format(text, sizeof(text), "fname:%s\r\nctime:%u\r\n\r\n", f.fname,
                                static_cast<unsigned>(static_cast<uint32_t>(born)));
  return n < 0 ? -1 : send_answer(ctx, text, n);
}

int handle_diricon(Connection* ctx) {
  char user[128];
  char dir[128];
  char access[64] = "private";
  if (!ctx->user[0] || !read_name(ctx, "user", user, sizeof(user)) || !read_name(ctx, "dir", dir, sizeof(dir))) {
    return -1;
  }
  if (find_header(ctx->headers, "access") && !read_access(ctx, access, sizeof(access))) {
    return -1;
  }
  const char* access_dir = store::access_folder(access);
  char raw[256];
  if (store::album_path(raw, sizeof(raw), ctx->data_dir, ctx->user, access_dir, dir, "raw", nullptr, nullptr) < 0) {
    return -1;
  }
  ctx->server->queue().wait_for(raw);
  char text[4096];
  std::string first;
  if (base::fs::first_entry_name_under(ctx->data_dir, raw, first) != 0) {
    int n = base::bounded::format(text, sizeof(text), "diriconr:%s\r\ncount:0\r\nlen:0\r\n\r\n", access);
    return n < 0 ? -1 : send_answer(ctx, text, n);
  }
  char icon[256];
  char source[256];
  if (store::album_path(icon, sizeof(icon), ctx->data_dir, ctx->user, access_dir, dir, "thumb", first.c_str(), ".jpg") <
          0 ||
      store::album_path(source, sizeof(source), ctx->data_dir, ctx->user, access_dir, dir, "raw", first.c_str(),
                        nullptr) < 0) {
    return -1;
  }
  struct stat icon_st;
  if (base::fs::stat_under(ctx->data_dir, icon, &icon_st) != 0 && errno == ENOENT) {
    if (!thumbnail_may_be_made(ctx, source, icon)) return -1;
    ctx->server->make_thumbnail(source, icon);
  }
  base::UniqueFd file(base::fs::open_under(ctx->data_dir, icon, O_RDONLY));
  struct stat st;
  if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(file.get(), &bytes[got], bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  int count = base::fs::list_folder_under(ctx->data_dir, raw, nullptr, nullptr);
  if (count < 0) count = 0;
  int n = base::bounded::format(text, sizeof(text), "diriconr:%s\r\ncount:%d\r\nlen:%zu\r\n\r\n", access, count,
                                bytes.size());
  if (n < 0) return -1;
  std::string out(text, n);
  out += bytes;
  return send_answer(ctx, out);
}

int handle_mkdir(Connection* ctx) {
  char access[64];
  char dir[128];
  if (!ctx->user[0] || !read_access(ctx, access, sizeof(access)) || !read_name(ctx, "dir", dir, sizeof(dir))) {
    return -1;
  }
  const char* access_dir = store::access_folder(access);
  char album[256];
  char raw[256];
  char thumb[256];
  if (store::album_path(album, sizeof(album), ctx->data_dir, ctx->user, access_dir, dir, nullptr, nullptr, nullptr) <
          0 ||
      store::album_path(raw, sizeof(raw), ctx->data_dir, ctx->user, access_dir, dir, "raw", nullptr, nullptr) < 0 ||
      store::album_path(thumb, sizeof(thumb), ctx->data_dir, ctx->user, access_dir, dir, "thumb", nullptr, nullptr) <
          0) {
    return -1;
  }
  // The album folder is made with every component taken for a folder: an
  // album name may hold a dot ("Trip 2024.05").
  int code = -1;
  // A folder on the way that is a link is not followed: the album cannot be made.
  struct stat st;
  if (ctx->server->store_writable() && base::fs::stat_under(ctx->data_dir, album, &st) != 0 && errno == ENOENT &&
      ctx->server->library_there(ctx->data_dir)) {
    base::fs::make_folders_under(ctx->data_dir, raw);
    base::fs::make_folders_under(ctx->data_dir, thumb);
    if (is_folder(ctx, raw) && is_folder(ctx, thumb)) {
      if (ctx->events != nullptr) ctx->events->album_made(ctx->user, dir);
      ctx->server->index().find_album(ctx->user, access, dir, true);
      code = 0;
    } else {
      LOG_ERROR("mkdir failed: %s", base::log::Peer(album).c_str());
    }
  }
  char text[512];
  int n = base::bounded::format(text, sizeof(text), "mkdirr:%s\r\ncode:%d\r\n\r\n", dir, code);
  return n < 0 ? -1 : send_answer(ctx, text, n);
}

}  // namespace tavri::proto
