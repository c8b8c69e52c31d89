#pragma once
// The library as the programs' views see it: the folders of users, access
// kinds and albums below a data folder, and what an album holds according to
// the album index. The views never build store paths or read index records
// themselves. Any thread.

#include <cstdint>
#include <string>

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
// What the album index records of <user>/<access>/<album> now; all zero for
// an album it does not know.
AlbumCounts album_counts(const std::string& user, const std::string& access, const std::string& album);
// What the raw folder of `album_folder` holds on disk, for an album outside
// the album root being served (the index knows only that one). Links are not
// counted.
AlbumCounts album_counts_on_disk(const std::string& album_folder);

}  // namespace tavri::host
