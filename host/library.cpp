/*
 * Builds the store's folder paths and lists or counts what an album holds. The path builders write
 * into a buffer of kPathMax + 1 bytes and answer an empty string when the store refuses the path.
 * Counts come either from the album index or from the raw folder, while album_files() joins the
 * two: the disk says which files exist, the index adds playing times. index_facts() reads the
 * shared index records under their locks.
 */
#include "host/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/fs.h"
#include "base/owners.h"
#include "store/album_index.h"
#include "store/album_layout.h"
#include "store/album_stats.h"

namespace tavri::host {

std::string data_folder_of(const std::string& root) { return store::data_folder_of(root); }

std::string user_folder(const std::string& data, const std::string& user) {
  char path[store::kPathMax + 1];
  // The folder is named by the store's key for the user, not by the name as given;
  // user_of_folder() goes the other way.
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
  // An empty album_folder is the failure answer of album_folder(), so the two calls can be chained
  // without a test between them.
  if (album_folder.empty() || store::join_path(path, sizeof path, store::kPathMax, {album_folder.c_str(), "raw"}) < 0) {
    return {};
  }
  return path;
}

std::string user_of_folder(const std::string& folder_name) { return store::user_of_key(folder_name.c_str()); }

AlbumCounts album_counts(store::AlbumIndex& index, const std::string& user, const std::string& access,
                         const std::string& album) {
  const store::AlbumStats s = store::album_stats(&index, user.c_str(), access.c_str(), album.c_str());
  AlbumCounts out;
  out.photos = s.photos;
  out.videos = s.videos;
  out.bytes = s.bytes;
  return out;
}

AlbumCounts album_counts_on_disk(const std::string& album_folder) {
  AlbumCounts out;
  const std::string raw = raw_folder(album_folder);
  // A path that could not be built, a missing folder and an empty one all end as zero counts.
  base::UniqueDir d(raw.empty() ? nullptr : ::opendir(raw.c_str()));
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    // Links are not followed, so a link fails the regular-file test, and a file removed since
    // readdir() is skipped.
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

int open_store_file(const std::string& data, const std::string& path) {
  return base::fs::open_under(data.c_str(), path.c_str(), O_RDONLY);
}

std::string thumbnail_folder(const std::string& album_folder) {
  char path[store::kPathMax + 1];
  if (album_folder.empty() ||
      store::join_path(path, sizeof path, store::kPathMax, {album_folder.c_str(), "thumb"}) < 0) {
    return {};
  }
  return path;
}

namespace {

// name -> (size, mtime_ns, duration) of the album's index records.
std::map<std::string, std::tuple<uint64_t, int64_t, int64_t>> index_facts(store::AlbumIndex& index,
                                                                          const std::string& user,
                                                                          const std::string& access,
                                                                          const std::string& album) {
  std::map<std::string, std::tuple<uint64_t, int64_t, int64_t>> out;
  store::AlbumRecord* d = index.find_album(user.c_str(), access.c_str(), album.c_str(), false);
  if (d == nullptr) return out;
  std::vector<std::pair<std::string, store::FileRecord*>> files;
  {
    // The album's lock covers only the gathering of names and pointers; each record's lock is
    // taken after it is released, so the two are not held together here. The pointers rely on the
    // index keeping its records alive meanwhile.
    std::lock_guard<std::mutex> g(d->lock);
    for (const auto& entry : d->files) files.emplace_back(entry.first, entry.second.get());
  }
  for (const auto& f : files) {
    std::lock_guard<std::mutex> g(f.second->lock);
    out[f.first] = std::make_tuple(f.second->size, f.second->mtime_ns, f.second->duration);
  }
  return out;
}

}  // namespace

std::vector<AlbumFile> album_files(store::AlbumIndex& index, const std::string& data, const std::string& user,
                                   const std::string& access, const std::string& album) {
  std::vector<AlbumFile> out;
  char raw[store::kPathMax + 1];
  if (store::album_path(raw, sizeof raw, data.c_str(), user.c_str(), access.c_str(), album.c_str(), "raw", nullptr,
                        nullptr) < 0) {
    return out;
  }
  // Reached without a symbolic link below the data folder, as every reader
  // of the store does; links in the raw folder are left out.
  base::UniqueDir dir = base::fs::open_folder_under(data.c_str(), raw);
  if (!dir) return out;
  // Read once before the listing, so the loop takes no index locks. A video stored after this
  // point has no matching fact and keeps a duration of -1.
  const auto facts = index_facts(index, user, access, album);
  while (const dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    char path[store::kPathMax + 1];
    char thumb[store::kPathMax + 1];
    if (store::join_path(path, sizeof path, store::kPathMax, {raw, e->d_name}) < 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    AlbumFile f;
    f.name = e->d_name;
    f.path = path;
    // Without a thumbnail path the file is still listed, with `thumbnail` empty.
    if (store::thumb_path_of(thumb, sizeof thumb, path) >= 0) f.thumbnail = thumb;
    // Nanoseconds become whole milliseconds: 1500000000123456789 gives 1500000000123. The duration
    // check below compares the full nanoseconds.
    f.mtime_ms = store::mtime_ns(st) / 1000000;
    f.bytes = static_cast<uint64_t>(st.st_size);
    f.video = store::is_video_name(e->d_name);
    if (f.video) {
      auto it = facts.find(f.name);
      // Both size and time must match, or the record may describe an earlier file of the same name
      // and its duration would be wrong.
      if (it != facts.end() && std::get<0>(it->second) == f.bytes && std::get<1>(it->second) == store::mtime_ns(st))
        f.duration_s = static_cast<int>(std::get<2>(it->second));
    }
    out.push_back(std::move(f));
  }
  // Files of the same millisecond fall back to the name, which is unique in a folder, so the order
  // does not depend on readdir().
  std::sort(out.begin(), out.end(), [](const AlbumFile& a, const AlbumFile& b) {
    if (a.mtime_ms != b.mtime_ms) return a.mtime_ms > b.mtime_ms;
    return a.name < b.name;
  });
  return out;
}

}  // namespace tavri::host
