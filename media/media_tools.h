#pragma once
// The media services of one program: playing times and thumbnails, made by
// the thumbnail helper process and the system's ffmpeg (media/thumbnail.h
// says how). One per program, made by its main (through the host's session)
// and handed by reference to whatever measures or thumbnails a file. Any
// thread may call it.

#include "media/thumb_size.h"  // kThumbWidth

namespace tavri::media {

struct MediaSettings {
  // Time limit of one helper job or ffmpeg child in milliseconds; <= 0 the
  // default (60000).
  long job_timeout_ms = 0;
  // The helper's memory budget in MiB; <= 0 the helper's default.
  long helper_memory_mb = 0;
};

class MediaTools {
 public:
  explicit MediaTools(const MediaSettings& settings = MediaSettings());
  MediaTools(const MediaTools&) = delete;
  MediaTools& operator=(const MediaTools&) = delete;

  // Playing time in whole seconds; 0 when unknown (media/thumbnail.h,
  // video_duration_s).
  int video_duration_s(const char* path);
  // A `width`-pixel JPEG thumbnail of `src` at `dst` (media/thumbnail.h,
  // make_thumbnail): 0, or non-zero on failure.
  int make_thumbnail(int width, const char* src, const char* dst);
  // Starts the helper process ahead of the first job. 0, or -1.
  int start_helper();
};

}  // namespace tavri::media
