/*
 * Settles the time from the name or a matching earlier measure if it can, and probes the file
 * last.
 */
#include "store/playing_time.h"

#include "media/media_tools.h"
#include "store/album_layout.h"

namespace tavri::store {

int64_t playing_time(media::MediaTools& media, const char* path, int64_t size, int64_t mtime_ns,
                     const KnownDuration* known, bool* measured) {
  if (measured != nullptr) *measured = false;
  if (path == nullptr || !has_playing_time(path)) return 0;
  if (known != nullptr && known->seconds != kUnknownDuration && known->size == size && known->mtime_ns == mtime_ns) {
    return known->seconds;
  }
  if (measured != nullptr) *measured = true;
  const int seconds = media.video_duration_under(beneath_of(path).c_str(), path);
  // A failed probe gives 0, not kUnknownDuration, so a caller that keeps it avoids another probe
  // while the file is unchanged.
  return seconds > 0 ? seconds : 0;
}

}  // namespace tavri::store
