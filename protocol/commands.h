#pragma once
// The handlers of the phone's requests. Each runs on the connection thread with
// the request's header list in ctx->headers; the request loop decides what
// happens after it returns (see request_loop.cpp).

#include <string>

#include "protocol/tcontext.h"

// "auth": answers authr 1/0 with platform and version; raises evt_add_user on success.
int on_cmd_auth(tcontext* ctx);
// "push": 0 while the upload goes on or completed; -1 refuses it (the loop ends).
int on_cmd_put(tcontext* ctx);

// Listings.
int on_cmd_ls(tcontext* ctx);
int on_cmd_lsn(tcontext* ctx);
int on_cmd_lsdir(tcontext* ctx);
std::string album_summary(tcontext* ctx, const char* user_key, const char* access);

// File queries and album creation.
int on_cmd_fi(tcontext* ctx);
int on_cmd_hasfile(tcontext* ctx);
int on_cmd_hasfileabs(tcontext* ctx);
int on_cmd_dur(tcontext* ctx);
int on_cmd_fsize(tcontext* ctx);
int on_cmd_ftime(tcontext* ctx);
int on_cmd_diricon(tcontext* ctx);
int on_cmd_mkdir(tcontext* ctx);

// "pull" and plain HTTP GET: 0 when every listed file was sent, else -1.
int on_cmd_get(tcontext* ctx);
// One file with its header block. -1 when it cannot be opened, the header
// cannot be sent whole, or the body breaks off.
int send_file(tcontext* ctx, const char* path);
// Copies `size` bytes of the open file `fd` from its start to the socket:
// sendfile(2) where the kernel supports it for the pair, else 4096-byte reads.
// A peer that has gone never raises SIGPIPE. Returns the bytes sent; fewer than
// `size` when a send failed or the file ended early.
int64_t send_file_body(int sock, int fd, int64_t size);
