#pragma once
// Thumbnails and playing times of media files (libavformat, libheif and the
// system's ffmpeg program). No Qt here. Safe to call from any thread.

// Library set-up at program start (avformat_network_init on this ffmpeg; the
// library log level is lowered to errors).
void ffh_init();

// Playing time in whole seconds: the container's duration in microseconds,
// (duration + 5000) / 1000000, so a time 5 ms or less short of a whole second
// counts as that second. 0 for a null path, a file libavformat cannot open
// (prints "error open <path>!" on standard output), a file whose streams cannot
// be read ("error find video, <path>") or an unknown duration.
int ffh_get_video_duration(const char* path);

// Number of ffh_get_video_duration calls that opened a file, process-wide.
unsigned long ffh_probe_count();

// Makes a `width`-pixel-wide JPEG thumbnail of `src` at `dst`. 0 on success,
// non-zero on failure; `dst` is then absent or the older complete thumbnail.
//
// The folder of `dst` is created when missing. A source whose extension is
// "heif" or "heic" (any case) is first decoded and shrunk by libheif into a
// private intermediate file, unless its first bytes are a JPEG or PNG signature;
// everything else goes to ffmpeg as it is (see ffh_run_ffmpeg). Results: -1 for
// a null argument, 1 for a HEIF failure, else ffh_run_ffmpeg's result.
//
// Jobs for different destinations run in parallel. A call for a destination
// whose job is running waits for that job and returns its result instead of
// converting again.
int ffh_gen_thumbnail(int width, const char* src, const char* dst);

// Number of ffh_gen_thumbnail calls that waited for a running job for the same
// destination instead of converting, process-wide.
unsigned long ffh_thumb_shared_count();

// The private temporary folder (mode 0700, under $TMPDIR or /tmp, made on first
// use, removed at exit when empty) that holds the HEIF intermediates while
// their jobs run. Null when it cannot be created.
const char* ffh_tmp_dir();
