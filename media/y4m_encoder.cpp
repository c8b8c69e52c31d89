/*
 * Asks for images decoded to YCbCr 4:2:0 and writes one as a single YUV4MPEG2 frame, a text header
 * followed by the Y, Cb and Cr planes, stopping at the first failure.
 */
#include "media/y4m_encoder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/owners.h"

namespace {

bool write_plane(FILE* f, const heif_image* image, heif_channel channel) {
  int stride = 0;
  const uint8_t* data = heif_image_get_plane_readonly(image, channel, &stride);
  int w = heif_image_get_width(image, channel);
  int h = heif_image_get_height(image, channel);
  if (data == nullptr || w < 0 || h < 0 || stride < w) return false;
  // Each row is written as `w` bytes, which holds only for one byte per sample.
  if (heif_image_get_bits_per_pixel_range(image, channel) != 8) return false;
  for (int y = 0; y < h; ++y) {
    // Steps by `stride` but writes `w` bytes, dropping the padding: with width 5 and stride 64,
    // row 2 starts at byte 128.
    if (std::fwrite(data + static_cast<size_t>(y) * stride, 1, w, f) != static_cast<size_t>(w)) return false;
  }
  return true;
}

}  // namespace

heif_colorspace Y4MEncoder::DecodeColorspace(bool) const { return heif_colorspace_YCbCr; }

heif_chroma Y4MEncoder::DecodeChroma(bool, int) const { return heif_chroma_420; }

void Y4MEncoder::UpdateDecodingOptions(const heif_image_handle*, heif_decoding_options*) const {}

bool Y4MEncoder::Encode(const heif_image_handle*, const heif_image* image, const std::string& filename) {
  unique_file f(std::fopen(filename.c_str(), "wbe"));
  if (!f) {
    std::fprintf(stderr, "Can't open %s: %s\n", filename.c_str(), std::strerror(errno));
    return false;
  }
  if (image == nullptr) return false;
  int w = heif_image_get_width(image, heif_channel_Y);
  int h = heif_image_get_height(image, heif_channel_Y);
  if (w < 0 || h < 0) return false;
  if (std::fprintf(f.get(), "YUV4MPEG2 W%d H%d F30:1\nFRAME\n", w, h) < 0) return false;
  if (!write_plane(f.get(), image, heif_channel_Y) || !write_plane(f.get(), image, heif_channel_Cb) ||
      !write_plane(f.get(), image, heif_channel_Cr))
    return false;
  // Buffered bytes may reach the file only now, so a failed close counts as a failed write.
  // release() keeps the owner from closing it again.
  return std::fclose(f.release()) == 0;
}
