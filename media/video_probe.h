#pragma once
// The playing-time work of the thumbnail helper tavri-thumbd, with
// libavformat. Only the helper links this: no demuxer runs inside
// tavri-server or the desktop program.

#include "media/thumbd_wire.h"

namespace tavri::media {

// Sends libavformat's log lines to the job that caused them instead of
// standard error (each job's answer carries its own reason). Call once,
// before any probe.
void init_video_probes();

// Reads the playing time of the media file open for reading at `src_fd`.
//
// Only that descriptor is read, through read and seek callbacks on it (its
// file offset is neither used nor moved); no name or URL is given. Three
// locks keep every other file shut (the first two each alone hold against
// HLS playlists and concatenation lists, whose entries name other files):
// - only the containers phones record (MP4/MOV/3GP/M4A, Matroska/WebM, AVI,
//   MPEG-TS), the other files whose playing time the server measures (MP3,
//   FLV) and plain WAV sound are demuxed, none of which opens other files
//   while MOV data references stay off, as they are set here;
// - no protocol may be opened, which libavformat also enforces in the inner
//   contexts some demuxers make for the files they name;
// - every open a demuxer asks the probe's own context for is refused (the
//   inner contexts a demuxer makes do not ask it; the second lock holds
//   there).
//
// Fills `r`: kProbeDone with `duration_us` (-1 when the container does not
// tell it); kProbeNotOpened when the content is no allowed container, cannot
// be opened, or asked for another file; kProbeNoStreams when its streams
// cannot be read. `r->message` says why for every status but kProbeDone. Any
// thread, several at once.
void probe_video(int src_fd, HelperReply* r);

}  // namespace tavri::media
