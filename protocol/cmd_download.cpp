// "pull" and plain HTTP GET: each listed file goes out with its own header
// block followed by its bytes.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/net.h"
#include "base/owners.h"
#include "base/thread.h"
#include "protocol/cmd_request.h"
#include "protocol/commands.h"
#include "protocol/phone_access.h"
#include "protocol/server_context.h"
#include "store/album_layout.h"

namespace tavri::proto {

namespace {

// Widths of the owner, access, album and name-list parts of a GET path.
constexpr size_t kOwnerMax = 127;
constexpr size_t kAccessMax = 63;
constexpr size_t kAlbumMax = 127;
constexpr size_t kGetNamesMax = 127;
// A single file name of a list.
constexpr size_t kNameMax = 255;
constexpr int kPiece = 4096;

// sendfile(2) takes no MSG_NOSIGNAL: while a body goes out, SIGPIPE is held
// back on this thread, and one the send raised is taken before it is released,
// so a phone that goes away never ends the process.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHold() {
    sigset_t pending;
    sigemptyset(&pending);
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      struct timespec now = {0, 0};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Sends a download with a stall limit: while it lives the socket does not
// block, and a send that finds no room waits for it only until `stall_ms`
// after the peer last took a byte (acknowledged bytes in the send buffer count
// as taken, so a slow reader is never mistaken for a stalled one). The
// socket's TCP_USER_TIMEOUT is `stall_ms` meanwhile, so the kernel gives up
// on bytes it has sent that stay unacknowledged, or a window that stays
// closed, just as long. The socket's flags and the user timeout are restored
// at the end. One object per download, on the connection's thread.
class StallLimitedSend {
 public:
  StallLimitedSend(int sock, int stall_ms) : sock_(sock), stall_ms_(stall_ms) {
    flags_ = fcntl(sock_, F_GETFL);
    if (flags_ >= 0) fcntl(sock_, F_SETFL, flags_ | O_NONBLOCK);
    base::net::set_user_timeout(sock_, stall_ms_);
    last_move_ms_ = base::clock::mono_ms();
  }
  ~StallLimitedSend() {
    base::net::set_user_timeout(sock_, 0);
    if (flags_ >= 0) fcntl(sock_, F_SETFL, flags_);
  }
  StallLimitedSend(const StallLimitedSend&) = delete;
  StallLimitedSend& operator=(const StallLimitedSend&) = delete;

  // Sends all `len` bytes (with MSG_NOSIGNAL and `flags`). Returns the bytes sent.
  int64_t bytes(const char* data, int64_t len, int flags) {
    int64_t sent = 0;
    while (sent < len) {
      size_t want = static_cast<size_t>(std::min<int64_t>(len - sent, 1 << 30));
      ssize_t n = ::send(sock_, data + sent, want, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
      if (n > 0) {
        sent += n;
        moved();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_room()) continue;
      failed(n);
      break;
    }
    return sent;
  }

  // Sends `size` bytes of the file `fd` from `offset` with sendfile(2), or by
  // 4096-byte reads where the kernel cannot send from that file (or when
  // `by_copy`). Returns the bytes sent; fewer when a send failed, stalled or
  // the file ended early.
  int64_t file(int fd, int64_t offset, int64_t size, bool by_copy) {
    int64_t sent = 0;
    bool kernel_copy = !by_copy;
    char piece[kPiece];
    while (sent < size) {
      ssize_t n;
      if (kernel_copy) {
        off_t at = static_cast<off_t>(offset + sent);
        n = sendfile(sock_, fd, &at, static_cast<size_t>(std::min<int64_t>(size - sent, 1 << 30)));
        if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          kernel_copy = false;
          continue;
        }
        if (n == 0) return sent;  // the file is shorter than it was
      } else {
        size_t want = static_cast<size_t>(std::min<int64_t>(size - sent, kPiece));
        ssize_t got = pread(fd, piece, want, static_cast<off_t>(offset + sent));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return sent;
        int64_t out = bytes(piece, got, 0);
        sent += out;
        if (out != got) return sent;
        continue;
      }
      if (n > 0) {
        sent += n;
        moved();
        continue;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_room()) continue;
      failed(n);
      return sent;
    }
    return sent;
  }

 private:
  void moved() {
    last_move_ms_ = base::clock::mono_ms();
    queued_ = -1;
  }

  void failed(ssize_t n) {
    if (stalled_) return;
    base::log::debug("send_data error %d %s", sock_, n == 0 ? "nothing sent" : strerror(errno));
  }

  // Waits until the socket has room again. False when no byte moved for the
  // stall limit (logged) or the wait failed; true when a send may be tried
  // (it reports any error of the socket itself).
  bool wait_room() {
    if (queued_ < 0) queued_ = base::net::unacked_bytes(sock_);
    for (;;) {
      int64_t left = last_move_ms_ + stall_ms_ - base::clock::mono_ms();
      if (left <= 0) {
        // The peer may have taken bytes without freeing enough room to be
        // written to: that is not a stall.
        int now_queued = base::net::unacked_bytes(sock_);
        if (now_queued >= 0 && queued_ >= 0 && now_queued < queued_) {
          last_move_ms_ = base::clock::mono_ms();
          queued_ = now_queued;
          continue;
        }
        stalled_ = true;
        base::log::debug("send_data error %d no byte moved for %d ms", sock_, stall_ms_);
        return false;
      }
      pollfd p{sock_, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r > 0) return true;
    }
  }

  int sock_;
  int stall_ms_;
  int flags_ = -1;
  int64_t last_move_ms_ = 0;
  int queued_ = -1;  // unacknowledged bytes when the current wait began; -1: not taken
  bool stalled_ = false;
  SigpipeHold hold_;  // sendfile takes no MSG_NOSIGNAL
};

}  // namespace

int64_t send_file_body(int sock, int fd, int64_t size, int stall_ms) {
  StallLimitedSend out(sock, stall_ms);
  return out.file(fd, 0, size, false);
}

int64_t send_file_by_copy(int sock, int fd, int64_t size, int stall_ms) {
  StallLimitedSend out(sock, stall_ms);
  return out.file(fd, 0, size, true);
}

namespace {

// Appends one formatted line to the header block; false when it does not fit.
bool add_line(char* block, size_t cap, int* len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
bool add_line(char* block, size_t cap, int* len, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = base::bounded::vformat(block + *len, cap - static_cast<size_t>(*len), fmt, ap);
  va_end(ap);
  if (n < 0) return false;
  *len += n;
  return true;
}

// The next name of the list from `pos`: its length, and `pos` advanced past
// it and its ",".
size_t next_name(const char* names, int len, int* pos, const char** name) {
  *name = names + *pos;
  const char* end = static_cast<const char*>(memchr(*name, ',', static_cast<size_t>(len - *pos)));
  size_t n = end ? static_cast<size_t>(end - *name) : static_cast<size_t>(len - *pos);
  *pos += static_cast<int>(n) + (end ? 1 : 0);
  return n;
}

// True when every name of the ","-separated list obeys the name rule. The
// list format is cut at every ',', so a file whose name holds ',' cannot be
// asked for through a list: its parts are asked for instead, and a missing
// part ends the download as any missing file does.
bool names_are_valid(const char* names, int len) {
  int pos = 0;
  while (pos < len) {
    const char* p;
    size_t n = next_name(names, len, &pos, &p);
    if (n == 0 || n > kNameMax) return false;
    std::string name(p, n);
    if (!store::is_valid_name(name.c_str())) return false;
  }
  return len > 0;
}

// The part of a file a GET's "Range" asks for, as this server serves it.
struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  int64_t first = 0;  // kPart: first and last byte, inclusive
  int64_t last = 0;
};

// Decimal digits at *p (saturating at INT64_MAX); false when there is none.
bool take_digits(const char** p, const char* end, int64_t* out) {
  const char* start = *p;
  int64_t v = 0;
  for (; *p < end && **p >= '0' && **p <= '9'; ++*p) {
    int digit = **p - '0';
    v = v > (INT64_MAX - digit) / 10 ? INT64_MAX : v * 10 + digit;
  }
  *out = v;
  return *p > start;
}

// Reads a "Range" value against a file of `size` bytes. One "bytes=" range is
// served: "first-last" (last cut to the file's end), "first-" or "-suffix";
// one that starts past the end, or an empty suffix, is unsatisfiable. Several
// ranges, another unit or a malformed value are ignored and the whole file is
// sent, as HTTP allows.
ByteRange range_of(const HeaderEntry* range, int64_t size) {
  ByteRange r;
  if (range == nullptr) return r;
  const char* p = range->value;
  const char* end = p + range->value_len;
  while (end > p && end[-1] == ' ') --end;
  if (end - p < 6 || strncasecmp(p, "bytes=", 6) != 0 || memchr(p, ',', static_cast<size_t>(end - p)) != nullptr) {
    return r;
  }
  p += 6;
  while (p < end && *p == ' ') ++p;
  int64_t first = 0;
  int64_t last = 0;
  if (p < end && *p == '-') {
    ++p;
    if (!take_digits(&p, end, &last) || p != end) return r;
    if (last == 0 || size == 0) {
      r.kind = ByteRange::kUnsatisfiable;
      return r;
    }
    r.kind = ByteRange::kPart;
    r.first = last >= size ? 0 : size - last;
    r.last = size - 1;
    return r;
  }
  if (!take_digits(&p, end, &first) || p == end || *p != '-') return r;
  ++p;
  bool open = p == end;
  if (!open && (!take_digits(&p, end, &last) || p != end || last < first)) return r;
  if (first >= size) {
    r.kind = ByteRange::kUnsatisfiable;
    return r;
  }
  r.kind = ByteRange::kPart;
  r.first = first;
  r.last = open || last >= size ? size - 1 : last;
  return r;
}

struct Download {
  char owner[128];
  char access[64];
  char album[128];
  char names[kBufferSize];
  bool thumb;
  ReadScope scope;  // what the code behind the request opens
};

int parse_get(Connection* ctx, Download* d) {
  if (!ctx->server->peers().scope(ctx->peer_ip, &d->scope)) {
    // Refused GETs are a peer's to repeat: one line per address and interval.
    int n =
        ctx->server->refused_gets().count(ctx->peer_ip, base::clock::mono_ms(), ctx->server->limits().log_interval_ms);
    char ip[16] = "";
    base::net::format_ipv4(ctx->peer_ip, ip, sizeof(ip));
    if (n == 1) {
      LOG_ERROR("GET refused: peer %s has not presented the token", ip);
    } else if (n > 1) {
      LOG_ERROR("GET refused: peer %s has not presented the token (%d refused GETs from it since the previous line)",
                ip, n);
    }
    return -1;
  }
  std::string path(ctx->url.uri ? ctx->url.uri : "", ctx->url.uri ? ctx->url.uri_len : 0);
  if (ctx->url.truncated) {
    LOG_ERROR("on_cmd_http_get uri too long or cut by a NUL: %s",
              base::log::Peer(path.data(), static_cast<long>(path.size())).c_str());
    return -1;
  }
  std::vector<std::string> parts = base::fs::split(path, "/", true);
  if (parts.size() != 4) {
    LOG_ERROR("on_cmd_http_get error uri: %s", base::log::Peer(path.data(), static_cast<long>(path.size())).c_str());
    return -1;
  }
  if (parts[0].size() > kOwnerMax || parts[1].size() > kAccessMax || parts[2].size() > kAlbumMax ||
      parts[3].size() > kGetNamesMax) {
    LOG_ERROR("on_cmd_http_get uri part too long: %s",
              base::log::Peer(path.data(), static_cast<long>(path.size())).c_str());
    return -1;
  }
  if (base::bounded::copy(d->owner, parts[0].c_str()) < 0 || base::bounded::copy(d->access, parts[1].c_str()) < 0 ||
      base::bounded::copy(d->album, parts[2].c_str()) < 0 || base::bounded::copy(d->names, parts[3].c_str()) < 0) {
    return -1;
  }
  d->thumb = header_int(ctx->params, "thumb") == 1;
  return 0;
}

int parse_pull(Connection* ctx, Download* d) {
  if (!read_access(ctx, d->access, sizeof(d->access)) || !read_value(ctx, "owner", d->owner, sizeof(d->owner)) ||
      !read_value(ctx, "dir", d->album, sizeof(d->album)) || !read_value(ctx, "fname", d->names, sizeof(d->names))) {
    return -1;
  }
  d->thumb = header_int(ctx->headers, "thumb") == 1;
  d->scope = ctx->scope;
  return 0;
}

int send_listed(Connection* ctx, const Download& d) {
  // A range is served for a GET of one file only.
  const bool ranged =
      ctx->cmd == Command::kGet && memchr(ctx->names, ',', static_cast<size_t>(ctx->names_len)) == nullptr;
  const char* access_dir = store::access_folder(d.access);
  while (ctx->names_pos < ctx->names_len) {
    const char* p;
    size_t n = next_name(ctx->names, ctx->names_len, &ctx->names_pos, &p);
    std::string name(p, n);
    char raw[256];
    if (store::album_path(raw, sizeof(raw), ctx->data_dir, d.owner, access_dir, d.album, "raw", name.c_str(), nullptr) <
        0) {
      return -1;
    }
    const char* file = raw;
    char thumb[256];
    if (d.thumb) {
      if (store::album_path(thumb, sizeof(thumb), ctx->data_dir, d.owner, access_dir, d.album, "thumb", name.c_str(),
                            ".jpg") < 0) {
        return -1;
      }
      struct stat st;
      if (base::fs::stat_under(ctx->data_dir, thumb, &st) != 0 && errno == ENOENT) {
        // No file, no thumbnail: the answer is that the file is not found. A
        // link is no file, and a linked thumb folder takes no thumbnail.
        if (!thumbnail_may_be_made(ctx, raw, thumb)) return -1;
        ctx->server->make_thumbnail(raw, thumb);
      }
      file = thumb;
    }
    if (send_file(ctx, file, ranged) < 0) return -1;
  }
  ctx->last_ms = base::clock::mono_ms();
  return 0;
}

}  // namespace

int handle_get(Connection* ctx) {
  Download d;
  memset(&d, 0, sizeof(d));
  int parsed = ctx->cmd == Command::kGet ? parse_get(ctx, &d) : parse_pull(ctx, &d);
  if (parsed < 0 || !store::is_valid_name(d.owner) || !store::is_valid_name(d.album) ||
      !store::has_no_control(d.access)) {
    return -1;
  }
  // Another user's private album, to a phone code, is an album that does not exist.
  if (!scope_opens(d.scope, d.owner, d.access)) return -1;
  // A GET's connection belongs to the code its address's trust came from, so
  // that ending that code shuts it down, body under way included.
  if (ctx->cmd == Command::kGet && ctx->codes != nullptr && !ctx->codes->serving_get(ctx->fd, d.scope.phone)) {
    return -1;
  }
  int len = static_cast<int>(strlen(d.names));
  if (!names_are_valid(d.names, len)) return -1;
  char album[256];
  if (store::album_path(album, sizeof(album), ctx->data_dir, d.owner, store::access_folder(d.access), d.album, nullptr,
                        nullptr, nullptr) >= 0) {
    ctx->server->queue().wait_for(album);
  }
  ctx->names = d.names;
  ctx->names_pos = 0;
  ctx->names_len = len;
  int result = send_listed(ctx, d);
  ctx->names = nullptr;
  return result;
}

int send_file(Connection* ctx, const char* path, bool ranged) {
  // Opened beneath the data folder: a link there is answered as a missing file.
  base::UniqueFd file(base::fs::open_under(ctx->data_dir, path, O_RDONLY));
  struct stat st;
  if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int64_t size = st.st_size;
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash : path;
  const bool http = ctx->http_mode == 1;
  const ByteRange range = http && ranged ? range_of(find_header(ctx->headers, "range"), size) : ByteRange{};
  const bool part = range.kind == ByteRange::kPart;
  const int64_t offset = part ? range.first : 0;
  const int64_t count = part ? range.last - range.first + 1 : size;
  const bool body = !ctx->head_only && count > 0;

  char block[4096];
  int len = 0;
  bool ok = true;
  StallLimitedSend out(ctx->fd, ctx->server->limits().body_ms);
  if (range.kind == ByteRange::kUnsatisfiable) {
    ok = add_line(block, sizeof(block), &len,
                  "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range:bytes */%" PRId64 "\r\nContent-Length:0\r\n\r\n",
                  size);
    if (!ok || out.bytes(block, len, 0) != len) {
      shutdown(ctx->fd, SHUT_RDWR);
      return -1;
    }
    return 0;
  }
  if (http)
    ok = ok && add_line(block, sizeof(block), &len, part ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n");
  ok = ok && add_line(block, sizeof(block), &len, "cmd:push\r\naccess:%s\r\ndir:%s\r\nfname:%s\r\n", ctx->access,
                      ctx->album, name);
  ok = ok && add_line(block, sizeof(block), &len, "len:%" PRId64 "\r\n", count);
  if (ctx->times[0].tv_sec != 0) {
    ok = ok && add_line(block, sizeof(block), &len, "tma:%ld.%ld\r\ntmm:%ld.%ld\r\n",
                        static_cast<long>(ctx->times[0].tv_sec), static_cast<long>(ctx->times[0].tv_usec),
                        static_cast<long>(ctx->times[1].tv_sec), static_cast<long>(ctx->times[1].tv_usec));
  }
  if (ctx->files_sent == 0 && ctx->user[0]) {
    ok = ok && add_line(block, sizeof(block), &len, "user:%s\r\n", ctx->user);
  }
  if (http) {
    ok = ok && add_line(block, sizeof(block), &len, "Content-Length:%" PRId64 "\r\n", count);
    if (part) {
      ok = ok && add_line(block, sizeof(block), &len, "Content-Range:bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n",
                          range.first, range.last, size);
    }
    ok = ok && add_line(block, sizeof(block), &len, "Content-Type:application/x-gzip\r\n");
  }
  ok = ok && add_line(block, sizeof(block), &len, "\r\n");
  if (!ok) {
    LOG_ERROR("header block of %s does not fit", base::log::Peer(name).c_str());
    return -1;
  }

  // The header goes out corked with the body so a small file leaves in one segment.
  int nsend = static_cast<int>(out.bytes(block, len, body ? MSG_MORE : 0));
  if (nsend != len) {
    LOG_ERROR("nsend != nheader, %d, %d file %s send:%d nheader:%d", nsend, len, base::log::Peer(name).c_str(), nsend,
              len);
    shutdown(ctx->fd, SHUT_RDWR);
    return -1;
  }
  ctx->last_ms = base::clock::mono_ms();
  // A HEAD sends no file: the next GET's header block is the one it announced.
  if (ctx->head_only) return 0;
  int64_t sent = out.file(file.get(), offset, count, false);
  ctx->last_ms = base::clock::mono_ms();
  ctx->total += static_cast<uint32_t>(nsend + sent);
  if (sent != count) {
    LOG_ERROR("body of %s broke off after %" PRId64 " of %" PRId64 " bytes", base::log::Peer(name).c_str(), sent,
              count);
    shutdown(ctx->fd, SHUT_RDWR);
    return -1;
  }
  ctx->files_sent++;
  return 0;
}

}  // namespace tavri::proto
