#pragma once
// The one rule for the playing time a record or a catalogue row keeps: a
// time measured on a file of some size and modification time is reused while
// the file keeps both, and measured again once either changed (D7), so that a
// listing of a large album costs a folder walk, not a probe of every video.

#include <cstdint>

namespace tavri::media {
class MediaTools;
}

namespace tavri::store {

// A playing time not measured yet. Index records, catalogue rows and the
// catalogue file keep this value (-1) until a measure; answers to a phone
// show it as 0 (shown_duration).
constexpr int64_t kUnknownDuration = -1;

// A playing time taken before, with the size and modification time of the
// file as it was then.
struct KnownDuration {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t seconds = kUnknownDuration;
};

// The playing time in whole seconds of the file `path` as it is now (`size`
// bytes, modified at `mtime_ns`): 0 when its name has none (a photo,
// has_playing_time); `known->seconds` when `known` (may be null) was measured
// and belongs to that size and modification time; otherwise measured now
// with `media`, beneath the data folder (beneath_of in store/album_layout.h),
// a file that cannot be measured answering 0. *measured (may be
// null) is set to whether it measured. Any thread.
int64_t playing_time(media::MediaTools& media, const char* path, int64_t size, int64_t mtime_ns,
                     const KnownDuration* known, bool* measured = nullptr);

// The seconds an answer to a phone ("dur", the file list) carries for a kept
// playing time: kUnknownDuration shows as 0.
inline int64_t shown_duration(int64_t seconds) { return seconds > 0 ? seconds : 0; }

}  // namespace tavri::store
