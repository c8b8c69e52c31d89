#pragma once
// The messages between the picture thumbnail helper (tavri-thumbd,
// media/thumbd_main.cpp) and the server side (media/thumbd_client.cpp).
//
// The helper reads requests on its standard input, an AF_UNIX SOCK_SEQPACKET
// socket: one HelperRequest per message, carrying three descriptors
// (SCM_RIGHTS) in this order: the picture opened for reading, the temporary
// output file opened for writing (empty), and one end of a socket pair of
// this job alone. The helper answers with one HelperReply on that job
// socket and closes it. The helper never opens a path a client names; it
// works only on the descriptors it is given. Once it is ready for jobs it
// sends kHelperMagic (4 bytes) on its standard input. It exits when its
// standard input reaches end-of-file.

#include <cstdint>

namespace tavri::media {

constexpr uint32_t kHelperMagic = 0x54485431;  // "THT1"
constexpr int kHelperFds = 3;

struct HelperRequest {
  uint32_t magic;
  int32_t width;  // thumbnail width in pixels
};

enum HelperStatus : int32_t {
  kThumbDone = 0,         // the JPEG is in the output file
  kNotPicture = 1,        // no picture format the helper reads (a video, a text ...)
  kUnreadable = 2,        // a picture format, but decoding it failed
  kThumbWriteFailed = 3,  // the output could not be encoded or written
  kBadRequest = 4,        // malformed request or missing descriptors
};

struct HelperReply {
  int32_t status;  // HelperStatus
  int32_t width;   // size of the written thumbnail (kThumbDone)
  int32_t height;
  int32_t heif;       // 1 when the picture was read as HEIF/AVIF
  char message[240];  // NUL-terminated; what failed, for the log
};

}  // namespace tavri::media
