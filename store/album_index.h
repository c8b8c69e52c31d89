#pragma once
// The in-memory album index: users -> private/public albums -> files with size,
// playing time and modification time. A cache of the store, filled by the
// start-up scan and extended by requests; records are never removed while the
// index lives, so a record pointer stays valid as long as its index. One
// index per server, owned by whoever puts the server together and handed by
// reference to the scan, the file-list writer and the protocol.
//
// Locks: the index lock guards the user table, a user's private/public lock its
// album tables, an album's lock its file table, a file's lock
// its fields. No operation ever holds two of them at once.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/playing_time.h"

namespace tavri::media {
class MediaTools;
}

namespace tavri::store {

class Catalogue;

struct FileRecord {
  std::mutex lock;
  std::string location;                 // entry name (scan) or full stored path (upload)
  uint64_t size = 0;                    // bytes
  int64_t duration = kUnknownDuration;  // whole seconds (0 for a file without a playing time)
  int64_t mtime_ns = 0;                 // modification time the size and duration belong to; 0 unknown
  // Taken from the catalogue at start, and the scan then found no such file
  // (removed while the program was stopped): not counted in the album. A
  // request about the file (AlbumIndex::add_file) clears it.
  bool gone = false;
};

struct AlbumRecord {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<FileRecord>> files;
};

struct UserRecord {
  std::mutex private_lock;
  std::mutex public_lock;
  std::map<std::string, std::unique_ptr<AlbumRecord>> private_dirs;
  std::map<std::string, std::unique_ptr<AlbumRecord>> public_dirs;
};

class AlbumIndex {
 public:
  AlbumIndex() = default;
  AlbumIndex(const AlbumIndex&) = delete;
  AlbumIndex& operator=(const AlbumIndex&) = delete;

  std::mutex lock;
  std::map<std::string, std::unique_ptr<UserRecord>> users;

  // The record of `user` (null counts as ""), made when missing.
  UserRecord* add_user(const char* user);
  // The album <user>/<access>/<dir>; made when missing and `create`, else null.
  AlbumRecord* find_album(const char* user, const char* access, const char* dir, bool create);
  // The record of the file named by the last component of `path` in that
  // album (album made when missing; `gone` cleared: callers ask about files
  // that are on disk); null when `path` has no name.
  FileRecord* add_file(const char* user, const char* access, const char* dir, const char* path);
  // A file just placed at `path` (raw/NAME) by an upload or a restore: its
  // record (made when missing) holds `path`, `size`, `mtime_ns` and
  // `duration` (kUnknownDuration when not known). False when `path` has no
  // name. Any thread.
  bool record_placed(const char* user, const char* access, const char* dir, const std::string& path, uint64_t size,
                     int64_t mtime_ns, int64_t duration);

  // The lock that serialises the writes of the file list `list_path`
  // (write_file_list), made on first use; lists of different albums are
  // written side by side. Valid as long as the index. Any thread.
  std::mutex* list_lock(const std::string& list_path);

 private:
  std::mutex list_locks_lock_;
  std::map<std::string, std::unique_ptr<std::mutex>> list_locks_;
};

// A file's modification time in nanoseconds as the records keep it; times
// beyond what 64-bit nanoseconds hold (a phone may send any "tmm") saturate.
int64_t mtime_ns(const struct stat& st);

// Fills `index` from `catalogue` (may be null) when it is the catalogue of
// <root>/kelpbox_data: every present row becomes a record with its size,
// modification time and playing time (kUnknownDuration where the row has
// none), so that requests are answered from it before the scan has looked at
// the disk; a file that already has a record keeps it. Logs "index loaded
// from the catalogue: N files, T ms" when it made any. The number of records
// made; 0 without such a catalogue.
int load_index_from_catalogue(AlbumIndex& index, Catalogue* catalogue, const std::string& root);

// The start-up scan of <root>/kelpbox_data into `index` (the scan thread's
// body). With `catalogue` (may be null) the catalogue of this root, it loads
// the index from it first (load_index_from_catalogue; the programs have done
// so before listening) and then only brings what changed on disk up to date:
// new files get a record, changed ones new values, and records of files no
// longer there are marked gone; a media file whose row matches its size,
// modification time and inode takes the row's playing time instead of being
// measured again with `media`. Prints "sdb add user %s" and "sdb access_dir:
// %s" lines to standard output and logs its cost. Also deletes the
// ".upload-*" files beside raw folders and the ".thumb-*" files in thumb
// folders that an earlier process left: ones older than this process and not
// locked (flock) by an upload in progress. Safe to run while connections are
// served.
void scan_root(AlbumIndex& index, media::MediaTools& media, Catalogue* catalogue, const std::string& root);

// Writes the album's file list "name,duration,size\n" per entry of `raw_dir`
// to `list_path` (through list_path + ".new" and a rename), both below the
// data folder `data_dir` and reached beneath it (base::fs::*_under): a link
// in raw/ is not listed, and a linked folder on the way of either path makes
// the write fail. Lines written, -1 when raw_dir is missing or the list
// cannot be created, -2 when the rename fails. Writes of one list are
// serialised.
//
// For the album <user>/<access>/<album> of `index`, a media file's playing
// time is taken from its index record when the record's size and
// modification time match the file (playing_time); only new or changed media
// files are measured with `media`, and their records updated. Null user,
// access or album measures every media file and leaves the records
// untouched. Writes a debug line "flist <list_path>: N entries, M measured".
int write_file_list(AlbumIndex& index, media::MediaTools& media, const char* data_dir, const char* raw_dir,
                    const char* list_path, const char* user, const char* access, const char* album);
// The same with null user, access and album, beneath the deepest folder that
// holds both paths.
int write_file_list(AlbumIndex& index, media::MediaTools& media, const char* raw_dir, const char* list_path);

}  // namespace tavri::store
