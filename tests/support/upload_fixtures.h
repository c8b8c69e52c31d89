#pragma once
// Helpers for the upload ("push") tests: upload bodies, the finish event
// recorder, the index entry of a stored file and the hidden temporary files
// an unfinished upload leaves.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/connection.h"
#include "protocol/server_context.h"
#include "store/album_index.h"

using namespace tavri;

// `n` pseudo-random bytes, the same for the same seed.
std::string random_bytes(size_t n, uint32_t seed);

// `n` pseudo-random bytes for `seed`; from 65 bytes on, a header-like run
// ("\r\n\r\ncmd:push\r\n\r\n") stands in the middle, which an upload must
// store as body.
std::string body_pattern(size_t n, unsigned seed);

// Keeps (user, path) of each stored upload; callable from any connection thread.
void upload_record_finish(const char* user, const char* path);

// The (user, path) pairs recorded since the last call, oldest first; clears them.
std::vector<std::pair<std::string, std::string>> upload_take_finished();

// Fills the pairing token, events that record stored uploads and the data folder `data`
// into a context whose fd, buffer and size are already set.
void upload_context(proto::Connection* ctx, const char* token, const std::string& data);

// The entry of file `name` in user/access/album of `index`, or null. Valid
// while nothing changes that album.
store::FileRecord* index_record(store::AlbumIndex& index, const char* user, const char* access, const char* album,
                                const char* name);

// The number of records of the album <user>/<access>/<album> in `index`; 0
// for an album it does not know.
int index_file_count(store::AlbumIndex& index, const char* user, const char* access, const char* album);

// Paths of the entries of `dir` whose names start with ".upload-" (the
// temporary file of an upload in progress), below it too when `recursive`.
std::vector<std::string> upload_temps(const std::string& dir, bool recursive = false);

// Forks a child that serves the connection `server_fd` as one of `server`
// with serve_connection (upload_context with `token` and `data`; the child's
// copy of `server` records into its own copy of the index) under a 64 KiB
// file size limit,
// SIGXFSZ ignored, so writing a larger body fails; its stdout goes to
// `log_path`. The child closes its copy of `phone_fd`; the caller closes
// server_fd in the parent. The child's exit code: bit 1 when a finish event
// was raised, bit 2 when user/access/album/name is in its index; 10 when the
// log could not be opened, 11 when the limit could not be set. Returns the
// child's pid, -1 when fork failed.
pid_t upload_child_with_small_files(proto::ServerContext& server, int server_fd, int phone_fd, const char* token,
                                    const std::string& data, const std::string& log_path, const char* user,
                                    const char* access, const char* album, const char* name);

// Waits up to `seconds` for the child `pid` and stores its wait status in
// *status. False when it had not ended by then; it is killed (SIGKILL) and
// reaped.
bool wait_child(pid_t pid, int seconds, int* status);
