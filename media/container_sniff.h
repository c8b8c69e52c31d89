#pragma once
// Which ffmpeg demuxer may read a file, decided from its first bytes before
// ffmpeg runs. No Qt here. Any thread.
//
// ffmpeg left to guess a file's format runs whatever demuxer fits its
// content best, and several of them open further files or URLs the content
// names: HLS playlists, concatenation lists, image sequences, MOV data
// references. ffmpeg is therefore always told the demuxer (-f) and only one
// of those below is ever named, none of which opens a second file while MOV
// data references stay off.

#include <cstddef>

namespace tavri::media {

// The ffmpeg input format for a file whose first `n` bytes are `head`:
//   "mov"       MP4, MOV, 3GP, M4V (an ISO/QuickTime box at the start)
//   "matroska"  Matroska and WebM (the EBML signature)
//   "avi"       AVI (RIFF....AVI )
//   "mpegts"    MPEG-TS in 188-byte packets, and M2TS/MTS in 192-byte ones
//               (three sync bytes one packet apart)
//   "jpeg_pipe" a single JPEG picture (FF D8 FF)
//   "png_pipe"  a single PNG picture (its 8-byte signature)
// or nullptr for anything else. 1 KiB of head is always enough.
const char* ffmpeg_input_format(const unsigned char* head, size_t n);

// The same for the file open for reading at `fd`, read from its start with
// pread (its file offset is left alone). nullptr also when it cannot be read.
const char* ffmpeg_input_format_of(int fd);

// The formats above in a few words, for log lines.
extern const char kFfmpegFormatsText[];

}  // namespace tavri::media
