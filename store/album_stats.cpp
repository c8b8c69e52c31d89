/*
 * Counts an album's videos, other files and total bytes from the index alone, giving a default
 * result for an unknown album.
 */
#include "store/album_stats.h"

#include "store/album_layout.h"

#include <strings.h>

#include <cstring>
#include <vector>

namespace tavri::store {

AlbumStats album_stats(AlbumIndex* db, const char* user, const char* access, const char* album) {
  AlbumStats out;
  AlbumRecord* d = db->find_album(user, access, album, false);
  if (d == nullptr) return out;
  std::vector<std::pair<bool, FileRecord*>> files;
  {
    std::lock_guard<std::mutex> g(d->lock);
    files.reserve(d->files.size());
    for (const auto& entry : d->files) files.emplace_back(is_video_name(entry.first.c_str()), entry.second.get());
  }
  // The album lock is released before any file lock is taken, as the index never holds two; the
  // pointers stay valid because records are not removed.
  for (const auto& f : files) {
    std::lock_guard<std::mutex> g(f.second->lock);
    if (f.second->gone) continue;
    if (f.first) {
      ++out.videos;
    } else {
      ++out.photos;
    }
    out.bytes += f.second->size;
  }
  return out;
}

}  // namespace tavri::store
