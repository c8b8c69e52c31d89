#pragma once
// What a phone connection tells the program that serves it. One object
// implements it for the whole process (the host); the protocol calls it on
// the connection's own thread, so every method must be callable from any
// number of connection threads at once and must return quickly.

#include <cstdint>

#include "protocol/upload_result.h"

namespace tavri::proto {

class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;

  // A phone signed in with the right pairing code as `user`.
  virtual void signed_in(const char* user) = 0;
  // A "push" was accepted and its temporary file opened. `conn` tells the
  // connections apart (the socket, unique while the connection is open);
  // `access` is the access folder, "private" or "public"; `length` the
  // announced size.
  virtual void upload_began(int conn, const char* user, const char* access, const char* album, const char* name,
                            int64_t length) = 0;
  // Bytes of the current upload in its file so far; at most about ten times
  // a second per connection, never for the completing bytes.
  virtual void upload_progressed(int conn, int64_t written, int64_t length) = 0;
  // Once per upload_began. On UploadResult::kStored the file is durable in
  // raw/ and indexed, and `stored_path` is its full path; otherwise
  // `stored_path` is null and nothing of the upload is visible.
  virtual void upload_ended(int conn, const char* user, const char* access, const char* album, const char* name,
                            int64_t written, UploadResult result, const char* stored_path) = 0;
  // A request presented a pairing code that is not this server's.
  virtual void wrong_token(uint32_t peer_ip) = 0;
  // The connection from `peer_ip` presented a right pairing code: by "auth"
  // with a user name, or with its first request that needs one.
  virtual void code_accepted(uint32_t peer_ip) = 0;
  // "mkdir" made the album folder `album` of `user`.
  virtual void album_made(const char* user, const char* album) = 0;
};

}  // namespace tavri::proto
