#include "media/media_tools.h"

#include "media/thumbd_client.h"
#include "media/thumbnail.h"

namespace tavri::media {

MediaTools::MediaTools(const MediaSettings& settings) {
  if (settings.job_timeout_ms > 0) set_thumb_timeout_ms(settings.job_timeout_ms);
  if (settings.helper_memory_mb > 0) set_helper_memory_mb(settings.helper_memory_mb);
}

int MediaTools::video_duration_s(const char* path) { return media::video_duration_s(path); }

int MediaTools::make_thumbnail(int width, const char* src, const char* dst) {
  return media::make_thumbnail(width, src, dst);
}

int MediaTools::start_helper() { return media::start_helper(); }

}  // namespace tavri::media
