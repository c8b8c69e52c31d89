#pragma once
// Thumbnails and playing times of media files. No Qt here. Safe to call from
// any thread. Pictures are thumbnailed by the helper process tavri-thumbd
// (libvips; media/thumbd_client.h), videos by the system's ffmpeg program;
// playing times are read by the helper too (libavformat;
// media/video_probe.h): no picture or video decoder or demuxer runs inside
// the calling process, which links neither.

#include "media/thumb_size.h"  // kThumbWidth

namespace tavri::media {

// Set-up at program start: reads the time limit of one helper job (a
// thumbnail or a playing time) in milliseconds from the environment variable
// TAVRI_THUMB_TIMEOUT_MS when it holds a positive number, and the helper's
// memory budget in MiB from TAVRI_THUMB_MEMORY_MB (at least 16;
// set_helper_memory_mb in media/thumbd_client.h; anything else is logged and
// leaves the default).
void init();

// Time limit of one thumbnail job in milliseconds: an ffmpeg child, or a
// picture or a playing time in the helper, still running after it is killed
// and the job fails.
// `ms` <= 0 restores the default (60000). Any thread.
void set_thumb_timeout_ms(long ms);
long thumb_timeout_ms();

// Playing time in whole seconds: the container's duration in microseconds,
// (duration + 5000) / 1000000, so a time 5 ms or less short of a whole second
// counts as that second. 0 for a null path, a path that is no regular file
// or cannot be opened for reading (a symbolic link is not followed), a file
// the helper does not open as an allowed container (both print "error open
// <path>!" on standard output), a file whose streams cannot be read ("error
// find video, <path>"), an unknown duration, or a probe that failed in the
// helper (time limit, crash, no helper).
//
// This process only opens the file (read-only, its access time left) and
// hands the descriptor to the helper, which reads nothing else: no playlist,
// concatenation list or data reference in the file can make it open another
// file or a URL. Why a file got no playing time is logged.
int video_duration_s(const char* path);

// Number of video_duration_s calls that opened a file and asked the helper
// for its playing time, process-wide.
unsigned long probe_count();

// Makes a `width`-pixel-wide JPEG thumbnail of `src` at `dst`. 0 on success,
// non-zero on failure; `dst` is then absent or the older complete thumbnail.
//
// The folder of `dst` is created when missing. The source goes to the
// thumbnail helper first (see make_picture_thumb in media/picture_thumb.h for the
// sizes: those of ffmpeg's "scale=WIDTH:-1"), which writes a hidden temporary
// beside `dst` that is renamed over `dst`. What the helper does not read as a
// picture (a video, a broken picture, a picture that ended the helper, or no
// helper at all) goes once to ffmpeg (run_ffmpeg_fd, by the descriptor
// opened here: only the video containers phones record and single JPEG or
// PNG pictures, with the demuxer forced, so that no playlist makes ffmpeg
// read another file; anything else gets no thumbnail and a log line), except a
// source whose extension is "heif" or "heic" (any case) and whose first bytes
// are not a JPEG or PNG signature: ffmpeg reads no HEIF, so that is a HEIF
// failure ("Could not read HEIF file: ..." on standard error). A picture still
// running at the time limit fails without a second try.
//
// A picture the helper refuses before decoding it (more than 250 megapixels,
// or more memory than the helper's whole budget) gets no thumbnail and no
// ffmpeg run either: -1 (1 when it is HEIF, as above), and a log line.
//
// Results: 0; -1 for a null argument, a source that cannot be opened as a
// regular file, the time limit, a picture too large, or an output that cannot
// be written; 1 for a HEIF failure; else run_ffmpeg_fd's result.
//
// Jobs for different destinations run in parallel. A call for a destination
// whose job is running waits for that job and returns its result instead of
// converting again.
int make_thumbnail(int width, const char* src, const char* dst);

// Number of make_thumbnail calls that waited for a running job for the same
// destination instead of converting, process-wide.
unsigned long thumb_shared_count();

}  // namespace tavri::media
