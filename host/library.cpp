#include "host/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/owners.h"
#include "store/album_index.h"
#include "store/album_layout.h"
#include "store/album_stats.h"

namespace tavri::host {

std::string data_folder_of(const std::string& root) { return store::data_folder_of(root); }

std::string user_folder(const std::string& data, const std::string& user) {
  char path[store::kPathMax + 1];
  const std::string key = store::user_key(user.c_str());
  if (store::join_path(path, sizeof path, store::kPathMax, {data.c_str(), key.c_str()}) < 0) return {};
  return path;
}

std::string access_folder(const std::string& data, const std::string& user, const char* access) {
  char path[store::kPathMax + 1];
  const std::string key = store::user_key(user.c_str());
  if (store::join_path(path, sizeof path, store::kPathMax, {data.c_str(), key.c_str(), store::access_folder(access)}) <
      0) {
    return {};
  }
  return path;
}

std::string album_folder(const std::string& data, const std::string& user, const char* access,
                         const std::string& album) {
  char path[store::kPathMax + 1];
  if (store::album_path(path, sizeof path, data.c_str(), user.c_str(), access, album.c_str(), nullptr, nullptr,
                        nullptr) < 0) {
    return {};
  }
  return path;
}

std::string raw_folder(const std::string& album_folder) {
  char path[store::kPathMax + 1];
  if (album_folder.empty() || store::join_path(path, sizeof path, store::kPathMax, {album_folder.c_str(), "raw"}) < 0) {
    return {};
  }
  return path;
}

std::string user_of_folder(const std::string& folder_name) { return store::user_of_key(folder_name.c_str()); }

AlbumCounts album_counts(const std::string& user, const std::string& access, const std::string& album) {
  const store::AlbumStats s = store::album_stats(store::album_index(), user.c_str(), access.c_str(), album.c_str());
  AlbumCounts out;
  out.photos = s.photos;
  out.videos = s.videos;
  out.bytes = s.bytes;
  return out;
}

AlbumCounts album_counts_on_disk(const std::string& album_folder) {
  AlbumCounts out;
  const std::string raw = raw_folder(album_folder);
  base::UniqueDir d(raw.empty() ? nullptr : ::opendir(raw.c_str()));
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (::fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (store::is_video_name(e->d_name)) {
      ++out.videos;
    } else {
      ++out.photos;
    }
    out.bytes += static_cast<uint64_t>(st.st_size);
  }
  return out;
}

}  // namespace tavri::host
