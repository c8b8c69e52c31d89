#pragma once
// Runs the system's `ffmpeg` program (found on PATH) as a child process to turn
// one picture or video into a JPEG thumbnail. No Qt here. Any thread.

namespace tavri::media {

// Converts `src` into a `width`-pixel-wide JPEG at `dst` with the argument vector
//   ffmpeg -hide_banner -loglevel error -y -i SRC -frames:v 1 -vf scale=W:-1 TMP
// where TMP is a fresh hidden ".thumb-XXXXXX.jpg" in the folder of `dst` (the
// child runs in that folder, so the name is given relative to it). A relative
// `src` is made absolute first. The child gets /dev/null as standard input, no
// descriptor beyond 0-2, default signal handling and its own process group.
// On exit status 0 with a non-empty TMP, TMP is renamed over `dst`; on every
// failure TMP is removed and `dst` keeps what it had before.
// Returns 0 on success; -1 for a null argument, a missing folder, a child that
// could not be started or was killed at the time limit (thumb_timeout_ms;
// its whole process group is killed and reaped), or an empty output;
// otherwise ffmpeg's non-zero exit status (128 + signal when it died of one).
int run_ffmpeg(int width, const char* src, const char* dst);

// Number of ffmpeg children started by this process so far.
unsigned long ffmpeg_run_count();

}  // namespace tavri::media
