#pragma once
// Server-side file-system helpers: standard library and POSIX only, no state,
// callable from any thread. Paths are UTF-8 byte strings with '/' separators,
// at most 255 bytes; a longer path is refused (the helper fails or does nothing),
// never cut.
//
// File-name rule: when the last component of a path contains a '.', the path
// names a file and its folder part ends at its last '/'; otherwise the whole
// path is a folder.

#include <sys/stat.h>
#include <cstdio>
#include <string>
#include <vector>

// fopen(3), opened close-on-exec. Null on failure.
FILE* tfopen(const char* path, const char* mode);
// stat(2). 0 or -1.
int tstat(const char* path, struct stat* info);

// Creates the missing folders of `path` (mode 0777, umask applies) by the
// file-name rule; components containing '.' are never created. Null or
// over-long paths do nothing. Failures are not reported.
void tget_mkdir(const char* path);
// Creates `path` and every missing folder above it (mode 0777, umask applies),
// taking every component for a folder, dotted names included: for callers that
// know the path names a folder (an album's raw folder). 0 when the folder exists
// afterwards, -1 otherwise (null, over-long, or creation failed).
int tget_mkdir_folder(const char* path);
// True when the folder part of `path` (file-name rule) is non-empty and exists.
bool tget_is_dir_exists(const char* path);

// True for a folder entry the listings report: every name except "", ".", ".."
// and ".DS_Store".
bool tget_is_listed_name(const char* name);

typedef void (*tget_list_cb)(void* user_data, const char* path, const char* name, int name_len);
// Calls `cb` (may be null) for every entry except "", ".", ".." and ".DS_Store",
// in system order. Returns the count, or -1 when the folder cannot be opened.
int tget_list_dir(const char* path, void* user_data, tget_list_cb cb);
// The first entry that tget_list_dir would report, into `name`. 0, or -1 when
// the folder cannot be opened or has no such entry (`name` then unchanged).
int tget_dir_first_file_name(const char* path, std::string& name);

// MD5 digest text (32 lower-case hex digits) of `len` bytes.
std::string get_md5(const void* data, size_t len);
// Digest text of a file's content into `out` (>= 33 bytes). 0, or -1 for a
// null path (out untouched) or a file that cannot be
// opened or read to its end, e.g. a folder (out empty).
int tget_file_md5(const char* path, char* out);
// The same digest of everything still to be read from `fd` (read to its end;
// the descriptor stays open). 0, or -1 with `out` empty when a read fails.
int tget_fd_md5(int fd, char* out);

// Splits `text` at any character of `delimiters` (at least one character).
std::vector<std::string> split_string(std::string text, std::string delimiters, bool skip_empty);

// "1.0.0".
const char* get_version();

// Writes all `len` bytes of `data` to `fd`, retrying after EINTR and short
// writes. 0, or -1 when a write fails or writes nothing. Only write(2) is
// called, so a signal handler may use it.
int tget_write_all(int fd, const void* data, size_t len);

// fsync(2) of the folder that holds `path` (the folder of a bare name is ".",
// of "/name" it is "/"), so that a rename or a new entry there is durable. Any
// length of path. 0, or -1 when the folder cannot be opened or synced.
int tget_fsync_folder_of(const char* path);
