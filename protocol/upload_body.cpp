#include "protocol/upload_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/owners.h"

namespace tavri::proto {

namespace {

constexpr int kPipeBytes = 1 << 20;
constexpr size_t kCopyPiece = 16384;

bool is_unsupported(int err) { return err == EINVAL || err == ENOSYS; }

UploadBodyResult write_failed(UploadBodyMove* out, int err, size_t piece) {
  out->err = err;
  out->piece = static_cast<int>(piece);
  return UploadBodyResult::kWriteFailed;
}

// For a file that takes no splice: the `pending` bytes already in the pipe go
// to the file by read and write, so that none of them is lost.
UploadBodyResult copy_pipe_to_file(int pipe_rd, int file, size_t pending, UploadBodyMove* out) {
  char buf[kCopyPiece];
  while (pending > 0) {
    size_t want = pending < sizeof buf ? pending : sizeof buf;
    ssize_t got = read(pipe_rd, buf, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return write_failed(out, got < 0 ? errno : EIO, want);
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      ssize_t n = write(file, buf + done, static_cast<size_t>(got) - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return write_failed(out, n < 0 ? errno : EIO, static_cast<size_t>(got) - done);
      done += static_cast<size_t>(n);
      out->moved += n;
    }
    pending -= static_cast<size_t>(got);
  }
  return UploadBodyResult::kUnsupported;
}

// Stores all `pending` bytes of the pipe in the file.
UploadBodyResult drain_pipe(int pipe_rd, int file, size_t pending, UploadBodyMove* out) {
  while (pending > 0) {
    ssize_t n = splice(pipe_rd, nullptr, file, nullptr, pending, SPLICE_F_MOVE);
    if (n > 0) {
      pending -= static_cast<size_t>(n);
      out->moved += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : EIO;
    if (is_unsupported(err)) return copy_pipe_to_file(pipe_rd, file, pending, out);
    return write_failed(out, err, pending);
  }
  return UploadBodyResult::kDone;
}

}  // namespace

UploadBodyResult splice_body(int sock, int file, int64_t count, UploadBodyMove* out,
                             void (*on_moved)(void* arg, int64_t moved), void* arg) {
  *out = UploadBodyMove{};
  if (count <= 0) return UploadBodyResult::kDone;

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return UploadBodyResult::kUnsupported;
  base::UniqueFd pipe_rd(ends[0]);
  base::UniqueFd pipe_wr(ends[1]);
  int capacity = fcntl(pipe_wr.get(), F_SETPIPE_SZ, kPipeBytes);
  if (capacity <= 0) capacity = fcntl(pipe_wr.get(), F_GETPIPE_SZ);
  if (capacity <= 0) return UploadBodyResult::kUnsupported;

  int64_t unflushed = 0;
  while (out->moved < count) {
    int64_t left = count - out->moved;
    size_t want = left < capacity ? static_cast<size_t>(left) : static_cast<size_t>(capacity);
    ssize_t n = splice(sock, nullptr, pipe_wr.get(), nullptr, want, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return UploadBodyResult::kPeerGone;
    if (n < 0) {
      int err = errno;
      if (is_unsupported(err)) return UploadBodyResult::kUnsupported;
      out->err = err;
      return UploadBodyResult::kPeerGone;
    }
    UploadBodyResult r = drain_pipe(pipe_rd.get(), file, static_cast<size_t>(n), out);
    if (r != UploadBodyResult::kDone) return r;
    if (on_moved != nullptr) on_moved(arg, out->moved);
    unflushed += n;
    if (unflushed >= kPipeBytes) {
      // Starts the disk writes while the rest arrives, so that the fsync at
      // the end has less left to wait for. A hint only: its failure is
      // reported by that fsync.
      sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
      unflushed = 0;
    }
  }
  return UploadBodyResult::kDone;
}

}  // namespace tavri::proto
