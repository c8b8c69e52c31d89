#include "media/container_sniff.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tavri::media {

const char kFfmpegFormatsText[] = "MP4/MOV/3GP, Matroska/WebM, AVI, MPEG-TS, or a single JPEG or PNG picture";

namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// An ISO base media / QuickTime file starts with a box: a 32-bit size (0:
// to the end, 1: a 64-bit size follows, else at least the 8 header bytes)
// and one of the types such files start with.
bool starts_with_box(const unsigned char* h, size_t n) {
  if (n < 8) return false;
  uint32_t size = be32(h);
  if (size != 0 && size != 1 && size < 8) return false;
  static const char* const kFirstBoxes[] = {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"};
  for (const char* type : kFirstBoxes) {
    if (std::memcmp(h + 4, type, 4) == 0) return true;
  }
  return false;
}

// Three sync bytes, `packet` bytes apart, from `first` on.
bool transport_stream(const unsigned char* h, size_t n, size_t first, size_t packet) {
  for (int i = 0; i < 3; ++i) {
    size_t at = first + static_cast<size_t>(i) * packet;
    if (at >= n || h[at] != 0x47) return false;
  }
  return true;
}

}  // namespace

const char* ffmpeg_input_format(const unsigned char* h, size_t n) {
  if (h == nullptr) return nullptr;
  static const unsigned char kEbml[4] = {0x1a, 0x45, 0xdf, 0xa3};
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (starts_with_box(h, n)) return "mov";
  if (n >= 4 && std::memcmp(h, kEbml, 4) == 0) return "matroska";
  if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "AVI ", 4) == 0) return "avi";
  if (transport_stream(h, n, 0, 188) || transport_stream(h, n, 4, 192)) return "mpegts";
  if (n >= 3 && h[0] == 0xff && h[1] == 0xd8 && h[2] == 0xff) return "jpeg_pipe";
  if (n >= 8 && std::memcmp(h, kPng, 8) == 0) return "png_pipe";
  return nullptr;
}

const char* ffmpeg_input_format_of(int fd) {
  unsigned char head[1024];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t r = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return nullptr;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return ffmpeg_input_format(head, got);
}

}  // namespace tavri::media
