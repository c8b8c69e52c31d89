#pragma once
// The library as the programs' views see it: the folders of users, access
// kinds and albums below a data folder, and what an album holds according to
// the album index. The views never build store paths or read index records
// themselves. Any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace tavri::store {
class AlbumIndex;
}

namespace tavri::host {

// The data folder of an album root: <root>/kelpbox_data.
std::string data_folder_of(const std::string& root);

// <data>/<user>, <data>/<user>/<access folder>, <data>/<user>/<access
// folder>/<album> and its raw folder; empty when a name breaks the name rule
// or the path is too long for the store.
std::string user_folder(const std::string& data, const std::string& user);
std::string access_folder(const std::string& data, const std::string& user, const char* access);
std::string album_folder(const std::string& data, const std::string& user, const char* access,
                         const std::string& album);
std::string raw_folder(const std::string& album_folder);

// The user a user folder's name stands for.
std::string user_of_folder(const std::string& folder_name);

struct AlbumCounts {
  int photos = 0;
  int videos = 0;
  uint64_t bytes = 0;
};
// What `index` records of <user>/<access>/<album> now; all zero for an
// album it does not know.
AlbumCounts album_counts(store::AlbumIndex& index, const std::string& user, const std::string& access,
                         const std::string& album);
// What the raw folder of `album_folder` holds on disk, for an album outside
// the album root being served (the index knows only that one). Links are not
// counted.
AlbumCounts album_counts_on_disk(const std::string& album_folder);

// One stored file of an album, as the photo grid shows it.
struct AlbumFile {
  std::string name;       // the file name in the album
  std::string path;       // <album>/raw/<name>
  std::string thumbnail;  // <album>/thumb/<name>.jpg; it may not exist yet
  int64_t mtime_ms = 0;   // modification time (the phone's time of the photo)
  uint64_t bytes = 0;
  bool video = false;
  int duration_s = -1;  // playing time of a video as the album index has it; -1 unknown
};

// The files in the raw folder of <user>/<access>/<album> below the data
// folder `data`, newest first (then by name), read from the disk; durations
// come from `index` where its record matches the file's size and
// modification time. Hidden names ("." first) and everything that is not a
// regular file are left out. Empty for a missing album or a name that breaks
// the name rule. Any thread; lists the folder and stats each file.
std::vector<AlbumFile> album_files(store::AlbumIndex& index, const std::string& data, const std::string& user,
                                   const std::string& access, const std::string& album);

// Opens the file `path` below the data folder `data` for reading, no symbolic
// link followed on the way (base::fs::open_under). The descriptor (the caller
// closes it), or -1 with errno set. Any thread.
int open_store_file(const std::string& data, const std::string& path);

// The thumbnail folder of an album folder (<album>/thumb); empty when too long.
std::string thumbnail_folder(const std::string& album_folder);

}  // namespace tavri::host
