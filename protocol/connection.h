#pragma once
// One phone connection: its context record and the request loop that serves it.
//
// The connection thread owns its Connection; nothing else touches it. The loop
// reads into one fixed 4096-byte buffer, cuts the stream into header blocks,
// checks the pairing token once per connection, keeps the user folder current
// and dispatches each request to its on_cmd_ handler.

#include <sys/time.h>
#include <cstdint>
#include <cstdio>

#include "protocol/connection_events.h"
#include "protocol/http_header.h"
#include "protocol/phone_access.h"

namespace tavri::proto {

class IdleMark;
class ServerContext;

constexpr int kBufferSize = 4096;

struct Connection {
  // The connection.
  ServerContext* server;  // what every connection of the server shares; outlives the loop
  int fd;
  uint32_t peer_ip;          // packed IPv4 of the peer, 0 when unknown (socketpair)
  char token[20];            // pairing token the requests are checked against
  char switched_off[20];     // the shared code while it is turned off: known, opens nothing
  unsigned char verified;    // 1 once a request presented the right token
  PhoneCodes* codes;         // the server's phone codes; null: only the shared token opens
  ReadScope scope;           // what the code this connection presented opens (set with verified)
  ConnectionEvents* events;  // told on this connection's thread; null: nobody listens
  IdleMark* idle;            // kept current between requests (protocol/idle_mark.h); null: none

  // The receive buffer and the request being served.
  char* buf;             // receive buffer, `size` bytes, owned by the connection thread
  int start;             // first unread byte
  int used;              // unread bytes from `start`
  int size;              // kBufferSize
  HeaderEntry* headers;  // request in progress
  HeaderEntry* params;   // query of the current GET
  Command cmd;
  RequestTarget url;  // target of the latest GET
  int http_mode;      // 1 from the first GET on
  unsigned char keep_alive;
  unsigned char head_only;  // 1 for a HEAD: the GET's header blocks, no body

  // Where files go: the data folder, and the user and album of the latest request.
  char data_dir[512];  // data folder: <album root>/kelpbox_data
  char user_dir[512];  // data_dir/user, or data_dir while user is empty
  char user[128];
  char access[64];
  char album[128];  // album name (not a path)

  // The upload in progress.
  char path[256];               // final path of the file being received (raw/NAME)
  char tmp_path[512];           // hidden temporary file the body is written to until complete
  FILE* fp;                     // the temporary file being written, or null
  int64_t written;              // bytes of the current upload written
  int64_t length;               // announced "len" of the current upload, -1 when not given
  struct timeval times[2];      // access, modification time of uploads
  unsigned char body_by_copy;   // 1 once splice(2) proved unusable here: bodies go through buf
  unsigned char put_announced;  // 1 between upload_began and upload_ended
  int64_t progress_ms;          // when upload_progressed was last told (monotonic ms)
  uint64_t queue_owner;         // this connection among the durability queue's; 0 until its first file

  // The download in progress.
  const char* names;  // name list of the download in progress
  int names_pos;
  int names_len;

  // Counters for the connection's log lines.
  int64_t start_ms;
  int64_t last_ms;
  uint32_t total;  // bytes received for uploads plus bytes sent; wraps
  int files_received;
  int files_sent;
};

// Makes `ctx` a fresh connection record: every field zero, then the server
// it belongs to (`server` outlives the loop), the socket, the receive buffer
// (`size` bytes, owned by the caller, outliving the loop), the peer address,
// the pairing token (null: none, every checked request is refused), the
// events' receiver (may be null; it outlives the loop) and the data folder
// (user_dir follows it). 0, or -1 when the token or the data folder does not
// fit its field (the record is then unusable).
int init_connection(Connection* ctx, ServerContext& server, int fd, char* buf, int size, uint32_t peer_ip,
                    const char* token, ConnectionEvents* events, const char* data_dir);

// Sets data_dir (when different) and user_dir = data_dir "/" user, or data_dir
// while user is empty. A value that does not fit leaves the field empty.
void set_data_folder(Connection* ctx, const char* data_dir);

// Runs the request loop until the connection is to close; returns 0 (at once
// for a record without a server). The caller closes the socket. An unfinished upload is discarded on the way out.
//
// What a handler finds and must leave: ctx->headers holds the request's entries,
// which point into `buf` and are valid only until the loop reads again (the
// unread bytes are then moved to the front of the buffer), so a handler copies
// every value it keeps into its own field. A handler consumes the bytes it uses
// from the unread ones by advancing `start` and lowering `used`. The upload
// handler ("push") is the one that keeps ctx->headers set while its body is
// still arriving: the loop then hands it every further read; when the file is
// complete it releases the list (free_headers, headers = null) and the
// loop looks for the next block. Once the buffer holds no more of its body, the
// upload handler may take the rest from the socket itself, never past the
// announced length.
int serve_connection(Connection* ctx);

// Discards an unfinished upload: when ctx->fp is set, closes it and deletes the
// temporary file ctx->tmp_path; ctx->path, the final name, is never touched, so a
// complete older file under it stays. Clears fp and tmp_path. Safe to call twice.
void discard_upload(Connection* ctx);

// Tells upload_ended for the upload announced by upload_began, once: later
// calls until the next begin do nothing. `stored_path` only with kStored.
void end_upload(Connection* ctx, UploadResult result, const char* stored_path = nullptr);

// Sends all `count` bytes in pieces of at most 4096. Returns count, or -1 (after a
// debug line "send_data error") when a send answers 0 or less; count 0 fails.
int send_data(int fd, const void* bytes, int count);

// Finds the next complete header block among the unread bytes and parses it into
// ctx->headers. 1 when a block was taken (headers may still be empty for a stray
// empty block), 0 when more bytes are needed (unread bytes moved to the front).
int take_header_block(Connection* ctx);

// Token check of a request: 0 when served (already verified, or the token is
// right, which sets `verified`), -1 when the connection must end.
int verify_token(Connection* ctx);

// True when `given` (NUL-terminated) is exactly the connection's pairing token.
// An empty configured token matches nothing; the comparison takes the same
// time wherever the two differ.
bool token_matches(const Connection* ctx, const char* given);

}  // namespace tavri::proto
