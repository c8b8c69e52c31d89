/*
 * Plain functions that forward to one shared MediaTools, so their callers all work on the same
 * state.
 */
#include "media/thumbnail.h"

namespace tavri::media {

MediaTools& process_media_tools() {
  // Function-local, so even another file's static initialiser finds it constructed.
  static MediaTools tools;
  return tools;
}

int video_duration_s(const char* path) { return process_media_tools().video_duration_s(path); }

int make_thumbnail(int width, const char* src, const char* dst) {
  return process_media_tools().make_thumbnail(width, src, dst);
}

unsigned long probe_count() { return process_media_tools().probe_count(); }

}  // namespace tavri::media
