#pragma once
// Runs the system's `ffmpeg` program (found on PATH) as a child process to turn
// one picture or video into a JPEG thumbnail. No Qt here. Any thread.

namespace tavri::media {

// Converts the file open for reading at `src_fd` (it stays the caller's) into
// a `width`-pixel-wide JPEG named `dst_name` in the folder open at `dst_dir`
// (a descriptor, the caller's) with the argument vector
//   ffmpeg -hide_banner -loglevel error -y -protocol_whitelist file
//          -f FORMAT [-enable_drefs 0] -i /proc/self/fd/3
//          -frames:v 1 -vf scale=W:-1 -f image2 -update 1 /proc/self/fd/4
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
// The child writes the JPEG (the image2 muxer, as for a ".jpg" name) to its
// fd 4: a fresh hidden ".thumb-XXXXXX.jpg" made beneath `dst_dir`
// (ThumbOutput), so no name is looked up on the way out either. The child
// gets /dev/null as standard input, no descriptor beyond 0-4, default signal
// handling and its own process group. On exit status 0 with a non-empty
// output, the temporary is renamed over `dst_name`; on every failure it is
// removed and `dst_name` keeps what it had before. `dst_shown` names the
// folder in log lines.
// Returns 0 on success; -1 for a bad argument, a format ffmpeg may not read,
// a temporary that cannot be made, a child that could not be started or was
// killed at the time limit (`limit_ms` milliseconds from its start; its
// whole process group is killed and reaped), or an empty output; otherwise
// ffmpeg's non-zero exit status (128 + signal when it died of one).
// `*started` (when not null) is set to whether a child was started.
int run_ffmpeg_fd(int width, int src_fd, const char* src_name, int dst_dir, const char* dst_name, const char* dst_shown,
                  long limit_ms, bool* started = nullptr);

}  // namespace tavri::media
