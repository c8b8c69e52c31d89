#pragma once
// Server-side file-system helpers: standard library and POSIX only, no state,
// callable from any thread. Paths are UTF-8 byte strings with '/' separators,
// at most 255 bytes; a longer path is refused (the helper fails or does nothing),
// never cut.

#include <sys/stat.h>
#include <cstdio>
#include <string>
#include <vector>

namespace tavri::base::fs {

// fopen(3), opened close-on-exec. Null on failure.
FILE* open_file(const char* path, const char* mode);
// stat(2). 0 or -1.
int stat_path(const char* path, struct stat* info);

// Creates the folder `path` and every missing folder above it (mode 0777,
// umask applies), every component taken for a folder, dotted names included.
// Any length. 0 when the folder exists afterwards, -1 otherwise (null, empty,
// or creation failed, errno set).
int make_folders(const char* path);
// True when `path` is an existing folder (links followed).
bool is_folder(const char* path);

// True for a folder entry the listings report: every name except "", ".", ".."
// and ".DS_Store".
bool is_listed_name(const char* name);

typedef void (*ListFn)(void* user_data, const char* path, const char* name, int name_len);
// Calls `cb` (may be null) for every entry except "", ".", ".." and ".DS_Store",
// in system order. Returns the count, or -1 when the folder cannot be opened.
int list_folder(const char* path, void* user_data, ListFn cb);
// Appends the names of the sub-folders of `path` ("." and ".." never; names
// starting with '.' only `with_hidden`; links to folders are not folders).
// 0, or -1 when the folder cannot be opened.
int list_subfolders(const char* path, std::vector<std::string>& out, bool with_hidden);
// The first entry that list_folder would report, into `name`. 0, or -1 when
// the folder cannot be opened or has no such entry (`name` then unchanged).
int first_entry_name(const char* path, std::string& name);

// Digest text of a file's content into `out` (>= 33 bytes). 0, or -1 for a
// null path (out untouched) or a file that cannot be
// opened or read to its end, e.g. a folder (out empty).
int file_md5(const char* path, char* out);
// The same digest of everything still to be read from `fd` (read to its end;
// the descriptor stays open). 0, or -1 with `out` empty when a read fails.
int fd_md5(int fd, char* out);

// Splits `text` at any character of `delimiters` (at least one character).
std::vector<std::string> split(std::string text, std::string delimiters, bool skip_empty);

// Writes all `len` bytes of `data` to `fd`, retrying after EINTR and short
// writes. 0, or -1 when a write fails or writes nothing. Only write(2) is
// called, so a signal handler may use it.
int write_all(int fd, const void* data, size_t len);

// fsync(2) of the folder that holds `path` (the folder of a bare name is ".",
// of "/name" it is "/"), so that a rename or a new entry there is durable. Any
// length of path. 0, or -1 when the folder cannot be opened or synced.
int fsync_folder_of(const char* path);

// Writes `data` to `path` atomically: a temporary file in the same folder with
// mode `mode`, fsync, rename over `path`, fsync of the folder. 0 or -1 (the old
// file, if any, is then unchanged).
int write_file_atomic(const std::string& path, const std::string& data, unsigned mode);

}  // namespace tavri::base::fs
