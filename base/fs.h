#pragma once
// Server-side file-system helpers: standard library and POSIX only, no state,
// callable from any thread. Paths are UTF-8 byte strings with '/' separators,
// at most 255 bytes; a longer path is refused (the helper fails or does nothing),
// never cut. The "_under" forms below take any length.

#include <sys/stat.h>
#include <cstdio>
#include <string>
#include <vector>

#include "base/owners.h"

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

// The folder that holds `path`: everything before its last '/' ("/" for
// "/name", "." for a bare name).
std::string parent_of(const std::string& path);

// True when `inner` is `outer` or lies below it, comparing whole path
// components ("/a/bc" is not within "/a/b"). Neither is resolved or cleaned.
bool is_within(const std::string& inner, const std::string& outer);

// True when the file or folder open at `fd` is the folder `folder` or lies
// below it, both as the kernel names them now (links in `folder` resolved;
// the name of `fd` read from /proc/self/fd). A `folder` that does not exist
// holds nothing: false. Where either name cannot be read the answer is true,
// so that a caller that keeps things below `folder` apart keeps them apart.
// Any thread.
bool lies_within(int fd, const char* folder);

// fsync(2) of the folder `folder`, so that a rename or a new entry in it is
// durable. 0, or -1 when it cannot be opened or synced.
int fsync_folder(const std::string& folder);

// fsync(2) of the folder that holds `path` (the folder of a bare name is ".",
// of "/name" it is "/"), so that a rename or a new entry there is durable. Any
// length of path. 0, or -1 when the folder cannot be opened or synced.
int fsync_folder_of(const char* path);

// Writes `data` to `path` atomically: a temporary file in the same folder with
// mode `mode`, fsync, rename over `path`, fsync of the folder. 0 or -1 (the old
// file, if any, is then unchanged).
int write_file_atomic(const std::string& path, const std::string& data, unsigned mode);

// ---- Beneath a folder, no symbolic link followed ----
// Nothing below the store's data folder is reached through a symbolic link:
// others may be able to place one there (a sync tool, a second account, a
// copy from another disk), and a link would lead a phone's read or write to
// any file of this account.

// Opens `relpath` beneath the folder `dirfd` as openat(2) would with `flags`
// and `mode` (always close-on-exec), except that no component of it, the last
// one included, may be a symbolic link (ELOOP) and it may not leave the
// folder: an absolute path, or ".." above `dirfd`, fails with EXDEV. "." or
// an empty component stays where it is; "" fails with ENOENT. With O_PATH a
// final link fails too. Uses openat2(2) with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS; where the kernel lacks it (ENOSYS), it opens one
// component at a time with O_NOFOLLOW. The new descriptor (the caller closes
// it), or -1 with errno set. Any thread.
int open_beneath(int dirfd, const char* relpath, int flags, mode_t mode = 0);

// True when this kernel has openat2(2), the way open_beneath takes first. The
// first call asks the kernel; every later one returns that answer. Any thread.
bool openat2_usable();

// The forms below take a folder `top`, opened as given (links in its own
// path are followed: that is where the user chose to keep the store), and a
// `path` that is `top` itself or lies below it (`top` "/" rest, any length);
// the rest is reached with open_beneath, so no link below `top` is followed.
// A path that does not start with `top` fails with EXDEV; null with EINVAL.

// open_beneath of `path`'s rest. The descriptor, or -1 with errno set.
int open_under(const char* top, const char* path, int flags, mode_t mode = 0);
// fstat(2) of `path` as open_under reaches it: a link is -1 with ELOOP, as a
// missing file is -1 with ENOENT. 0 or -1.
int stat_under(const char* top, const char* path, struct stat* info);
// True when `path` is a folder, or a regular file, reached without a link.
bool is_folder_under(const char* top, const char* path);
bool is_file_under(const char* top, const char* path);
// make_folders for the folders from `top` down to `path`: `top` as make_folders
// makes it, every folder below it made or opened beneath the one above it, so
// that a link on the way fails with ELOOP. 0 when the folder exists
// afterwards, -1 with errno set.
int make_folders_under(const char* top, const char* path);
// The folder `path` open for reading (fdopendir), or null with errno set.
UniqueDir open_folder_under(const char* top, const char* path);
// list_folder and list_subfolders of a folder reached without a link, and
// the first entry list_folder_under would report (into `name`; -1 when the
// folder cannot be opened or has no such entry, `name` then unchanged).
// Symbolic links in the folder are never reported (a link is neither a file
// nor a folder of the store).
int list_folder_under(const char* top, const char* path, void* user_data, ListFn cb);
int list_subfolders_under(const char* top, const char* path, std::vector<std::string>& out, bool with_hidden);
int first_entry_name_under(const char* top, const char* path, std::string& name);
// renameat(2) of the entry `from` to `to`, each looked up in its folder
// reached without a link (a link at `to` itself is replaced, never written
// through). 0 or -1.
int rename_under(const char* top, const char* from, const char* to);
// unlinkat(2) of the entry `path` in its folder reached without a link. 0 or -1.
int unlink_under(const char* top, const char* path);
// mkostemp(3) beneath: `tmpl` (a path ending in "XXXXXX", the Xs replaced in
// place) is created with O_EXCL, mode 0600, in its folder reached without a
// link. Open for reading and writing, close-on-exec. The descriptor, or -1.
int make_temp_under(const char* top, char* tmpl);

// The mode a new file gets from open(2) with 0666 under the process's umask:
// what a stored file is given after its private temporary (0600) is done.
// Read once before main, while the process has a single thread (umask(2) can
// only be read by setting it).
mode_t new_file_mode();

}  // namespace tavri::base::fs
