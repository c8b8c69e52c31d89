#pragma once
// Moves the body of an upload from the connection's socket straight into its
// file with splice(2), through a pipe, so that the bytes pass neither through
// the request loop's 4096-byte receive buffer nor through user space.

#include <cstdint>

namespace tavri::proto {

enum class UploadBodyResult {
  kDone = 0,          // all requested bytes are in the file
  kUnsupported = 1,   // splice cannot serve this socket or file
  kPeerGone = -1,     // the socket ended or failed first
  kWriteFailed = -2,  // the file refused bytes
};

struct UploadBodyMove {
  int64_t moved = 0;  // bytes that reached the file during this call
  int err = 0;        // errno of the failure; 0 when done
  int piece = 0;      // bytes the failing write tried to store
};

// Moves exactly `count` bytes (count >= 0) from the stream socket `sock` to the
// file `file`, at and advancing the file's own offset. Blocks until all of
// them are moved or the move fails; the socket's receive time-out, when set,
// applies as it does to recv(2).
//
// Never reads past `count`: bytes that follow on the socket (the next
// request's header) stay there. Each round takes what the socket holds, at
// most the pipe's capacity, and stores all of it before reading again, so no
// byte taken from the socket is ever left in the pipe: the file holds every
// byte taken, and out->moved counts them.
// Disk writes of the stored bytes are started as they go (sync_file_range);
// making them durable is still the caller's fsync.
//
// The pipe is made for this call (close-on-exec, enlarged to 1 MiB where the
// system allows; the default size serves too) and closed on every return.
//
// Returns
//   UploadBodyResult::kDone         out->moved == count.
//   UploadBodyResult::kUnsupported  splice(2) refuses this socket or file (EINVAL,
//                            ENOSYS), or no pipe could be made. The bytes moved
//                            so far are in the file; the remaining ones are
//                            still in the socket, for the caller to read.
//   UploadBodyResult::kPeerGone    the socket reached its end or failed (out->err; 0
//                            for the end) before `count` bytes arrived.
//   UploadBodyResult::kWriteFailed the file refused bytes (out->err, e.g. EFBIG or
//                            ENOSPC; out->piece is the size of the failing
//                            write).
// Any thread may call it; it holds no state.
//
// `on_moved`, when not null, is called with `arg` and out->moved after each
// round whose bytes are all in the file (at most once per pipe's worth), so
// a caller can report progress without a call per byte.
UploadBodyResult splice_body(int sock, int file, int64_t count, UploadBodyMove* out,
                             void (*on_moved)(void* arg, int64_t moved) = nullptr, void* arg = nullptr);

}  // namespace tavri::proto
