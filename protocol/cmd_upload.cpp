#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/owners.h"
#include "protocol/cmd_request.h"
#include "protocol/commands.h"
#include "protocol/server_context.h"
#include "protocol/upload_body.h"
#include "store/album_index.h"
#include "store/album_layout.h"

namespace tavri::proto {

namespace {

const char* error_text(int err, char* buf, size_t cap) { return strerror_r(err, buf, cap); }

// "tma"/"tmm": seconds, optionally "." and microseconds. An absent key keeps `tv`.
void read_time(const HeaderEntry* headers, const char* key, struct timeval* tv) {
  const HeaderEntry* h = find_header(headers, key);
  if (h == nullptr) return;
  const char* begin = h->value;
  const char* end = h->value + h->value_len;
  const char* dot = static_cast<const char*>(memchr(begin, '.', static_cast<size_t>(h->value_len)));
  tv->tv_sec = static_cast<time_t>(parse_decimal(begin, dot != nullptr ? dot : end));
  if (dot != nullptr && dot + 1 < end) {
    long long usec = parse_decimal(dot + 1, end);
    tv->tv_usec = static_cast<suseconds_t>(usec > LONG_MAX ? LONG_MAX : usec < LONG_MIN ? LONG_MIN : usec);
  }
}

constexpr int64_t kProgressEveryMs = 100;

// One clock reading per call; the event at most every kProgressEveryMs.
void report_progress(Connection* ctx, int64_t written) {
  if (ctx->events == nullptr || written >= ctx->length) return;
  int64_t now = base::clock::mono_ms();
  if (now - ctx->progress_ms < kProgressEveryMs) return;
  ctx->progress_ms = now;
  ctx->events->upload_progressed(ctx->fd, written, ctx->length);
}

struct splice_progress {
  Connection* ctx;
  int64_t base;  // bytes written before the splice began
};

void on_spliced(void* arg, int64_t moved) {
  auto* p = static_cast<splice_progress*>(arg);
  report_progress(p->ctx, p->base + moved);
}

int fail_upload(Connection* ctx, UploadResult reason) {
  end_upload(ctx, reason);
  discard_upload(ctx);
  ctx->fp = nullptr;
  ctx->tmp_path[0] = '\0';
  ctx->path[0] = '\0';
  return -1;
}

int start_upload(Connection* ctx) {
  int64_t length = 0;
  if (header_int64(ctx->headers, "len", &length) != 0 || length < 0) return -1;
  ctx->length = length;

  char fname[256] = {0};
  if (!read_access(ctx, ctx->access, sizeof(ctx->access)) || !read_name(ctx, "dir", ctx->album, sizeof(ctx->album)) ||
      !read_name(ctx, "fname", fname, sizeof(fname)) || ctx->user[0] == '\0') {
    return -1;
  }

  // The library is not there (a disk that is away): nothing is made in the
  // folder it leaves behind; the phone sees a failed upload and sends the
  // file again later.
  if (!ctx->server->store_writable()) {
    if (ctx->server->first_refusal()) {
      base::log::warning("upload refused: the data folder %s is not there; uploads are refused until it is back",
                         ctx->data_dir);
    }
    return fail_upload(ctx, UploadResult::kWriteFailed);
  }

  read_time(ctx->headers, "tma", &ctx->times[0]);
  read_time(ctx->headers, "tmm", &ctx->times[1]);

  char raw_dir[256];
  if (store::album_path(raw_dir, sizeof(raw_dir), ctx->data_dir, ctx->user, ctx->access, ctx->album, "raw", nullptr,
                        nullptr) < 0 ||
      store::album_path(ctx->path, sizeof(ctx->path), ctx->data_dir, ctx->user, ctx->access, ctx->album, "raw", fname,
                        nullptr) < 0) {
    ctx->path[0] = '\0';
    LOG_ERROR("upload path too long or invalid: %s/%s/%s", base::log::Peer(ctx->user).c_str(),
              base::log::Peer(ctx->album).c_str(), base::log::Peer(fname).c_str());
    return -1;
  }

  // Every folder on the way is made or opened beneath the data folder: a
  // linked user, album or raw folder takes no file.
  if (!base::fs::is_folder_under(ctx->data_dir, raw_dir)) {
    if (!ctx->server->library_there(ctx->data_dir)) {
      if (ctx->server->first_refusal()) {
        base::log::warning("upload refused: the data folder %s is not there; uploads are refused until it is back",
                           ctx->data_dir);
      }
      return fail_upload(ctx, UploadResult::kWriteFailed);
    }
    if (base::fs::make_folders_under(ctx->data_dir, raw_dir) != 0) {
      char err[128];
      int e = errno;
      LOG_ERROR("upload folder %s cannot be made: %s", base::log::Peer(raw_dir).c_str(),
                e == ELOOP ? "a folder on the way is a symbolic link, which is not followed"
                           : error_text(e, err, sizeof(err)));
      return fail_upload(ctx, failure_of(e));
    }
    ctx->server->index().find_album(ctx->user, ctx->access, ctx->album, true);
  }

  // The body goes to a hidden file beside raw/ and replaces raw/NAME only when
  // complete, so raw/NAME is always absent or a whole file.
  std::string album_dir(raw_dir, strlen(raw_dir) - strlen("/raw"));
  if (base::bounded::format(ctx->tmp_path, sizeof(ctx->tmp_path), "%s/.upload-XXXXXX", album_dir.c_str()) < 0) {
    LOG_ERROR("o->fp is null %s", base::log::Peer(ctx->path).c_str());
    return fail_upload(ctx, UploadResult::kWriteFailed);
  }
  int fd = base::fs::make_temp_under(ctx->data_dir, ctx->tmp_path);
  if (fd < 0) {
    ctx->tmp_path[0] = '\0';
    LOG_ERROR("o->fp is null %s", base::log::Peer(ctx->path).c_str());
    return fail_upload(ctx, UploadResult::kWriteFailed);
  }
  flock(fd, LOCK_EX);  // tells the start-up scan that this file is in use
  fchmod(fd, base::fs::new_file_mode());
  ctx->fp = fdopen(fd, "wb");
  if (ctx->fp == nullptr) {
    close(fd);
    base::fs::unlink_under(ctx->data_dir, ctx->tmp_path);
    LOG_ERROR("o->fp is null %s", base::log::Peer(ctx->path).c_str());
    return fail_upload(ctx, UploadResult::kWriteFailed);
  }
  // Unbuffered: each piece goes from the receive buffer to the file in one
  // write, and a failing write is seen at once.
  setvbuf(ctx->fp, nullptr, _IONBF, 0);
  ctx->written = 0;
  ctx->put_announced = 1;
  ctx->progress_ms = base::clock::mono_ms();
  if (ctx->events != nullptr) {
    ctx->events->upload_began(ctx->fd, ctx->user, store::access_folder(ctx->access), ctx->album, fname, ctx->length);
  }
  return 0;
}

// The body is complete: the file goes to the durability queue (or, while it
// does not run, is made durable here), and the loop reads the next request.
int finish_upload(Connection* ctx) {
  char err[128];
  if (fflush(ctx->fp) != 0) {
    int e = errno;
    LOG_ERROR("write %s error %d %s nwrite:%d", base::log::Peer(ctx->path).c_str(), e, error_text(e, err, sizeof(err)),
              0);
    return fail_upload(ctx, failure_of(e));
  }
  DurableQueue& queue = ctx->server->queue();
  if (ctx->queue_owner == 0) ctx->queue_owner = queue.new_owner();
  const char* slash = strrchr(ctx->path, '/');
  DurableFile f;
  f.fp = ctx->fp;
  f.data_dir = ctx->data_dir;
  f.tmp_path = ctx->tmp_path;
  f.final_path = ctx->path;
  f.times[0] = ctx->times[0];
  f.times[1] = ctx->times[1];
  f.user = ctx->user;
  f.access = ctx->access;
  f.album = ctx->album;
  f.name = slash != nullptr ? slash + 1 : ctx->path;
  f.length = ctx->length;
  f.conn = ctx->fd;
  f.owner = ctx->queue_owner;
  f.events = ctx->events;
  // From here the queue owns the file and tells upload_ended.
  ctx->fp = nullptr;
  ctx->tmp_path[0] = '\0';
  ctx->put_announced = 0;
  free_headers(ctx->headers);
  ctx->headers = nullptr;
  ctx->path[0] = '\0';
  if (queue.hand_over(std::move(f)) != 0) return -1;
  ctx->files_received += 1;
  return 0;
}

// Once the receive buffer holds no more of the body, the rest goes from the
// socket to the file directly; where splice cannot do that (or the server
// takes no splice), the loop's reads carry it as before.
int receive_rest(Connection* ctx) {
  if (ctx->body_by_copy) return 0;
  if (!ctx->server->splice_bodies()) {
    ctx->body_by_copy = 1;
    return 0;
  }
  UploadBodyMove m;
  splice_progress progress{ctx, ctx->written};
  UploadBodyResult r = splice_body(ctx->fd, fileno(ctx->fp), ctx->length - ctx->written, &m, on_spliced, &progress);
  ctx->written += m.moved;
  ctx->total += static_cast<uint32_t>(m.moved);
  if (r == UploadBodyResult::kDone) return 0;
  if (r == UploadBodyResult::kUnsupported) {
    ctx->body_by_copy = 1;
    return 0;
  }
  if (r == UploadBodyResult::kWriteFailed) {
    char err[128];
    LOG_ERROR("write %s error %d %s nwrite:%d", base::log::Peer(ctx->path).c_str(), m.err,
              error_text(m.err, err, sizeof(err)), m.piece);
    return fail_upload(ctx, failure_of(m.err));
  }
  return fail_upload(ctx, UploadResult::kBrokenOff);
}

}  // namespace

void end_upload(Connection* ctx, UploadResult result, const char* stored_path) {
  if (ctx == nullptr || !ctx->put_announced) return;
  ctx->put_announced = 0;
  if (ctx->events == nullptr) return;
  const char* slash = strrchr(ctx->path, '/');
  const char* name = slash != nullptr ? slash + 1 : ctx->path;
  ctx->events->upload_ended(ctx->fd, ctx->user, store::access_folder(ctx->access), ctx->album, name, ctx->written,
                            result, result == UploadResult::kStored ? stored_path : nullptr);
}

void discard_upload(Connection* ctx) {
  if (ctx == nullptr || ctx->fp == nullptr) return;
  end_upload(ctx, UploadResult::kBrokenOff);
  std::fclose(ctx->fp);
  ctx->fp = nullptr;
  if (ctx->tmp_path[0] != '\0') base::fs::unlink_under(ctx->data_dir, ctx->tmp_path);
  ctx->tmp_path[0] = '\0';
}

int handle_push(Connection* ctx) {
  if (ctx->fp == nullptr && start_upload(ctx) != 0) return -1;

  int64_t remaining = ctx->length - ctx->written;
  int n = static_cast<int>(remaining < ctx->used ? remaining : ctx->used);
  if (n > 0) {
    size_t put = fwrite(ctx->buf + ctx->start, 1, static_cast<size_t>(n), ctx->fp);
    if (put != static_cast<size_t>(n)) {
      int e = errno;
      char err[128];
      LOG_ERROR("write %s error %d %s nwrite:%d", base::log::Peer(ctx->path).c_str(), e,
                error_text(e, err, sizeof(err)), n);
      return fail_upload(ctx, failure_of(e));
    }
    ctx->written += n;
    ctx->total += static_cast<uint32_t>(n);
    report_progress(ctx, ctx->written);
  }
  ctx->start += n;
  ctx->used -= n;
  if (ctx->used == 0) ctx->start = 0;

  if (ctx->used == 0 && ctx->written < ctx->length && receive_rest(ctx) != 0) return -1;
  if (ctx->written == ctx->length && finish_upload(ctx) != 0) return -1;
  return 0;
}

}  // namespace tavri::proto
