#pragma once
// Picture writers for decoded libheif images. No Qt here.

#include <libheif/heif.h>

#include <string>

// A writer of decoded images; tells the HEIF step which layout to decode into.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Colour space the image must be decoded into.
  virtual heif_colorspace DecodeColorspace(bool has_alpha) const = 0;
  // Chroma layout the image must be decoded into.
  virtual heif_chroma DecodeChroma(bool has_alpha, int bit_depth) const = 0;
  // Hook to adjust libheif's decoding options before decoding; may do nothing.
  virtual void UpdateDecodingOptions(const heif_image_handle* handle, heif_decoding_options* options) const = 0;
  // Writes `image` to `filename`. True on success.
  virtual bool Encode(const heif_image_handle* handle, const heif_image* image, const std::string& filename) = 0;
};

// Writes one frame of YUV4MPEG2:
//   "YUV4MPEG2 W<w> H<h> F30:1\nFRAME\n", then the Y plane (w bytes per row,
//   h rows), then Cb and Cr (their own plane width per row, their height),
// rows packed without the decoder's stride padding. Holds no data.
class Y4MEncoder : public Encoder {
 public:
  // YCbCr, whatever `has_alpha`.
  heif_colorspace DecodeColorspace(bool has_alpha) const override;
  // 4:2:0.
  heif_chroma DecodeChroma(bool has_alpha, int bit_depth) const override;
  // Leaves the options as they are.
  void UpdateDecodingOptions(const heif_image_handle* handle, heif_decoding_options* options) const override;
  // Opens `filename` with "wb" (close-on-exec); on failure prints
  // "Can't open <name>: <reason>" to standard error. False when the file
  // cannot be opened or written, or `image` lacks one of its three 8-bit planes
  // (then the file may hold a partial frame and must not be used).
  bool Encode(const heif_image_handle* handle, const heif_image* image, const std::string& filename) override;
};
