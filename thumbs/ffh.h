#pragma once
// Thumbnails and playing times of media files (libavformat, libheif and the
// system's ffmpeg program). No Qt here. Safe to call from any thread.

// Library set-up at program start (avformat_network_init on this ffmpeg).
void ffh_init();

// Playing time in whole seconds (rounded as documented in ffh.cpp), 0 when
// unknown or not a media file.
int ffh_get_video_duration(const char* path);

// Makes a `width`-pixel-wide JPEG thumbnail of `src` at `dst`. 0 on success,
// non-zero on failure; `dst` is then absent or the older complete thumbnail.
int ffh_gen_thumbnail(int width, const char* src, const char* dst);
