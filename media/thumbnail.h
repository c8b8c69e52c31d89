#pragma once
// Transitional: the one MediaTools of the process for the code that is not
// yet handed one by reference (the album index, the catalogue check and
// digests, the durability queue, and their tests). Each function here is the
// MediaTools method of the same name on process_media_tools(); this header
// goes once those callers take a MediaTools&. New code takes a
// media::MediaTools& (media/media_tools.h) and includes nothing of this.

#include "media/media_tools.h"

namespace tavri::media {

// The process's MediaTools, made with the default settings on first call
// (thread-safe); the program's start applies its settings to it
// (set_job_timeout_ms, set_helper_memory_mb) before any job. Lives until
// the process exits.
MediaTools& process_media_tools();

// process_media_tools().video_duration_s(path).
int video_duration_s(const char* path);

// process_media_tools().make_thumbnail(width, src, dst).
int make_thumbnail(int width, const char* src, const char* dst);

// process_media_tools().probe_count().
unsigned long probe_count();

}  // namespace tavri::media
