#pragma once
// The handlers of the phone's requests. Each runs on the connection thread with
// the request's header list in ctx->headers; the request loop decides what
// happens after it returns (see request_loop.cpp).

#include <string>

#include "protocol/connection.h"

namespace tavri::proto {

// "auth": answers authr 1/0 with platform and version; raises evt_add_user on success.
int handle_auth(Connection* ctx);
// "push": 0 while the upload goes on or completed; -1 refuses it (the loop ends).
int handle_push(Connection* ctx);

// Listings.
int handle_ls(Connection* ctx);
int handle_lsn(Connection* ctx);
int handle_lsdir(Connection* ctx);
std::string album_summary(Connection* ctx, const char* user_key, const char* access);

// File queries and album creation.
int handle_fi(Connection* ctx);
int handle_hasfile(Connection* ctx);
int handle_hasfileabs(Connection* ctx);
int handle_dur(Connection* ctx);
int handle_fsize(Connection* ctx);
int handle_ftime(Connection* ctx);
int handle_diricon(Connection* ctx);
int handle_mkdir(Connection* ctx);

// "pull" and plain HTTP GET: 0 when every listed file was sent, else -1.
int handle_get(Connection* ctx);
// One file with its header block; `path` lies in ctx->data_dir and is opened
// beneath it (base::fs::open_under), so a link is a file that cannot be
// opened. -1 when it cannot be opened or is no regular file, the header
// cannot be sent whole, or the body breaks off. On a connection in HTTP mode,
// `ranged` serves the request's single "Range" (206 Partial Content with
// Content-Range; an unsatisfiable one is answered 416 and counts as served);
// a HEAD (ctx->head_only) sends the header block alone.
int send_file(Connection* ctx, const char* path, bool ranged = false);
// Copies `size` bytes of the open file `fd` from its start to the socket:
// sendfile(2) where the kernel supports it for the pair, else 4096-byte reads.
// A peer that has gone never raises SIGPIPE. A peer that takes no byte for
// `stall_ms` (the server's Limits::body_ms) fails the copy, as a stalled
// upload body does. Returns the bytes sent; fewer than `size` when a send
// failed or stalled, or the file ended early.
int64_t send_file_body(int sock, int fd, int64_t size, int stall_ms);
// The same by 4096-byte reads only: the way send_file_body goes where the
// kernel cannot send from the file.
int64_t send_file_by_copy(int sock, int fd, int64_t size, int stall_ms);

}  // namespace tavri::proto
