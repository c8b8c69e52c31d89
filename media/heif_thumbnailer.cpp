/*
 * Turns a HEIF file into one uncompressed frame by passing a single picture through libheif: open
 * the file, pick a handle, decode, shrink if needed, encode. Each stage works on what the one
 * before it left in the owning pointers, and the first failure ends the run with a message. The
 * context is declared first, so it is freed last, after the handle and images taken from it.
 */
#include "media/heif_thumbnailer.h"

#include <libheif/heif.h>

#include <cstdio>
#include <memory>

#include "media/y4m_encoder.h"

namespace {

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using Image = std::unique_ptr<heif_image, ImageRelease>;

}  // namespace

int heif_thumbnailer(int size, const char* src, const char* out) {
  if (src == nullptr || out == nullptr) return -1;

  std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
  if (!ctx) {
    std::fprintf(stderr, "Could not read HEIF file: out of memory\n");
    return 1;
  }
  heif_error err = heif_context_read_from_file(ctx.get(), src, nullptr);
  if (err.code != heif_error_Ok) {
    std::fprintf(stderr, "Could not read HEIF file: %s\n", err.message);
    return 1;
  }

  // libheif fills a raw pointer, which gets its owner only after the error check.
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (err.code != heif_error_Ok) {
    std::fprintf(stderr, "Could not read HEIF image : %s\n", err.message);
    return 1;
  }
  Handle handle(raw_handle);

  heif_item_id thumb_id = 0;
  // Asks for one ID at most, so further thumbnails are ignored. A listed thumbnail that cannot be
  // opened fails the job; there is no return to the primary image.
  if (heif_image_handle_get_list_of_thumbnail_IDs(handle.get(), &thumb_id, 1) > 0) {
    heif_image_handle* thumb = nullptr;
    err = heif_image_handle_get_thumbnail(handle.get(), thumb_id, &thumb);
    if (err.code != heif_error_Ok) {
      std::fprintf(stderr, "Could not read HEIF image : %s\n", err.message);
      return 1;
    }
    // Releases the primary handle; from here on the size and pixels are the thumbnail's.
    handle.reset(thumb);
  }

  std::unique_ptr<Encoder> encoder(new Y4MEncoder());
  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  // Has to precede the decode, which reads these options.
  encoder->UpdateDecodingOptions(handle.get(), options.get());
  heif_image* raw_image = nullptr;
  err = heif_decode_image(handle.get(), &raw_image, encoder->DecodeColorspace(false), encoder->DecodeChroma(false, 8),
                          options.get());
  if (err.code != heif_error_Ok) {
    std::fprintf(stderr, "Could not decode HEIF image : %s\n", err.message);
    return 1;
  }
  Image image(raw_image);

  int W = heif_image_handle_get_width(handle.get());
  int H = heif_image_handle_get_height(handle.get());
  int nw = 0, nh = 0;
  // On false the decoded image goes to the encoder unscaled.
  if (heif_box_size(size, W, H, &nw, &nh)) {
    heif_image* scaled = nullptr;
    err = heif_image_scale_image(image.get(), &scaled, nw, nh, nullptr);
    if (err.code != heif_error_Ok) {
      std::fprintf(stderr, "Could not scale image : %s\n", err.message);
      return 1;
    }
    image.reset(scaled);
  }

  if (!encoder->Encode(handle.get(), image.get(), out)) {
    std::fprintf(stderr, "could not write image\n");
    return 1;
  }
  return 0;
}
