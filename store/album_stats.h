#pragma once
// What an album of the index holds, for the programs' album views: how many
// photos and videos, and their size. Read from the album index, never from
// the disk.

#include <cstdint>

#include "store/album_index.h"

namespace tavri::store {

struct AlbumStats {
  int photos = 0;  // every file that is not a video
  int videos = 0;
  uint64_t bytes = 0;  // sum of the recorded sizes
};

// The counts of <user>/<access>/<album> as the index records them now; all
// zero for an album the index does not know. Any thread; takes the album
// lock and then each file's lock in turn, never two at once.
AlbumStats album_stats(AlbumIndex* db, const char* user, const char* access, const char* album);

}  // namespace tavri::store
