#pragma once
// The messages between the thumbnail helper (tavri-thumbd,
// media/thumbd_main.cpp) and the server side (media/thumbd_client.cpp). The
// two are always built together from one tree.
//
// The helper reads requests on its standard input, an AF_UNIX SOCK_SEQPACKET
// socket: one HelperRequest per message, whose `kind` says what it asks for
// and which descriptors (SCM_RIGHTS) come with it, in this order:
// - kJobThumbnail: the picture opened for reading, the temporary output file
//   opened for writing (empty), and one end of a socket pair of this job
//   alone (kThumbnailFds);
// - kJobProbe: the media file opened for reading and the job's socket
//   (kProbeFds).
// The helper answers with one HelperReply on the job socket and closes it.
// A thumbnail that has to wait for memory (the helper's budget, see
// media/memory_budget.h) first gets a kJobWaiting notice, and a kJobAdmitted
// one when its decoding starts: its time limit runs from then.
// The helper never opens a path a client names, nor any other file: it works
// only on the descriptors it is given. Once it is ready for jobs it sends
// kHelperMagic (4 bytes) on its standard input. It exits when its standard
// input reaches end-of-file.

#include <cstdint>

namespace tavri::media {

constexpr uint32_t kHelperMagic = 0x54485431;  // "THT1"

enum HelperJobKind : int32_t {
  kJobThumbnail = 0,  // a JPEG thumbnail of a picture
  kJobProbe = 1,      // the playing time of a video or sound file
};

constexpr int kThumbnailFds = 3;
constexpr int kProbeFds = 2;
// The most descriptors any request carries.
constexpr int kHelperFds = kThumbnailFds;

struct HelperRequest {
  uint32_t magic;
  int32_t width;  // thumbnail width in pixels (kJobThumbnail; 0 for a probe)
  int32_t kind;   // HelperJobKind
};

enum HelperStatus : int32_t {
  kThumbDone = 0,         // the JPEG is in the output file
  kNotPicture = 1,        // no picture format the helper reads (a video, a text ...)
  kUnreadable = 2,        // a picture format, but decoding it failed
  kThumbWriteFailed = 3,  // the output could not be encoded or written
  kBadRequest = 4,        // malformed request or missing descriptors
  kProbeDone = 5,         // `duration_us` holds the container's playing time
  kProbeNotOpened = 6,    // not an allowed container, or it cannot be opened
  kProbeNoStreams = 7,    // an allowed container whose streams cannot be read
  kTooLarge = 8,          // a picture refused before decoding: over kMaxPicturePixels,
                          // or more decoded bytes than the helper's whole memory budget
  // Notices, sent on a thumbnail's job socket before its answer:
  kJobWaiting = 9,    // the picture waits for memory beside the jobs in flight
  kJobAdmitted = 10,  // it has its memory and is decoded now
};

// The most pixels (width x height) a picture may have to be decoded at all.
constexpr int64_t kMaxPicturePixels = 250000000;

struct HelperReply {
  int32_t status;  // HelperStatus
  int32_t width;   // size of the written thumbnail (kThumbDone)
  int32_t height;
  int32_t heif;         // 1 when the picture was read as HEIF/AVIF
  char message[240];    // NUL-terminated; what failed, for the log
  int64_t duration_us;  // kProbeDone: playing time in microseconds, -1 unknown
};

}  // namespace tavri::media
