#pragma once
// Runs the system's `ffmpeg` program (found on PATH) as a child process to turn
// one picture or video into a JPEG thumbnail. No Qt here. Any thread.

namespace tavri::media {

// Converts the file open for reading at `src_fd` (it stays the caller's) into
// a `width`-pixel-wide JPEG at `dst` with the argument vector
//   ffmpeg -hide_banner -loglevel error -y -protocol_whitelist file
//          -f FORMAT [-enable_drefs 0] -i /proc/self/fd/3
//          -frames:v 1 -vf scale=W:-1 TMP
// FORMAT is the demuxer ffmpeg_input_format_of names for the file's first
// bytes (media/container_sniff.h; -enable_drefs 0 with "mov"): ffmpeg never
// guesses the format, so no playlist, concatenation list or image sequence
// is read, and it reads the one file it was handed, by the descriptor the
// child gets as its fd 3 (a seekable file, so an MP4 whose index is at its
// end is read as well), never by a name a playlist or a later rename could
// change. A file of any other format gets no ffmpeg run: -1, and the log
// line says why, with `src_name` (the source's path, only for the log)
// escaped.
//
// TMP is a fresh hidden ".thumb-XXXXXX.jpg" in the folder of `dst` (the
// child runs in that folder, so the name is given relative to it). The
// child gets /dev/null as standard input, no descriptor beyond 0-3, default
// signal handling and its own process group. On exit status 0 with a
// non-empty TMP, TMP is renamed over `dst`; on every failure TMP is removed
// and `dst` keeps what it had before.
// Returns 0 on success; -1 for a null argument, a format ffmpeg may not
// read, a missing folder, a child that could not be started or was killed
// at the time limit (`limit_ms` milliseconds from its start; its whole
// process group is killed and reaped), or an empty output; otherwise
// ffmpeg's non-zero exit status (128 + signal when it died of one).
// `*started` (when not null) is set to whether a child was started.
int run_ffmpeg_fd(int width, int src_fd, const char* src_name, const char* dst, long limit_ms, bool* started = nullptr);

}  // namespace tavri::media
