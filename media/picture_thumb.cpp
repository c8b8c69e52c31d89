#include "media/picture_thumb.h"

#include <unistd.h>
#include <vips/vips.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/bounded_copy.h"
#include "base/fs.h"
#include "base/log.h"
#include "media/thumb_size.h"

namespace tavri::media {

namespace {

// The loaders a thumbnail may use (their base classes, which cover the file,
// buffer and source forms). Everything else libvips could read (ImageMagick,
// PDF, SVG, FITS, raw ...) stays blocked.
const char* const kLoaders[] = {"VipsForeignLoadJpeg", "VipsForeignLoadPng",  "VipsForeignLoadHeif",
                                "VipsForeignLoadWebp", "VipsForeignLoadTiff", "VipsForeignLoadNsgif"};

struct Unref {
  void operator()(void* o) const {
    if (o != nullptr) g_object_unref(o);
  }
};
using Source = std::unique_ptr<VipsSource, Unref>;
using Image = std::unique_ptr<VipsImage, Unref>;

void drop_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool allowed(const char* loader) {
  for (const char* l : kLoaders) {
    if (std::strncmp(loader, l, std::strlen(l)) == 0) return true;
  }
  return false;
}

// Status and message; the message is `what` and the first line of libvips'
// error text, which is then cleared.
void answer(HelperReply* r, int status, const char* what) {
  r->status = status;
  char* err = vips_error_buffer_copy();
  std::string text = what;
  if (err != nullptr && err[0] != '\0') {
    std::string e = err;
    size_t nl = e.find('\n');
    if (nl != std::string::npos) e.resize(nl);
    text += ": " + e;
  }
  g_free(err);
  if (text.size() >= sizeof r->message) text.resize(sizeof r->message - 1);
  base::bounded::copy(r->message, sizeof r->message, text.c_str());
}

// The bytes decoding `head` holds at its peak: the decoded picture, and for
// HEIF also what libheif and the HEVC decoder hold beside it (the decoded
// planes before they become the picture's pixels, and the decoder's frames),
// measured at about twice the picture and three bytes a pixel more.
uint64_t decoded_bytes(VipsImage* head, bool heif) {
  const uint64_t pixels = static_cast<uint64_t>(vips_image_get_width(head)) * vips_image_get_height(head);
  const uint64_t per_pixel = static_cast<uint64_t>(vips_image_get_bands(head)) *
                             static_cast<uint64_t>(vips_format_sizeof(vips_image_get_format(head)));
  return heif ? pixels * (2 * per_pixel + 3) : pixels * per_pixel;
}

std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

void make(int width, int src_fd, int out_fd, MemoryBudget* budget, uint64_t ticket,
          const std::function<void(int32_t)>& notice, bool* ticket_used, uint64_t* held, HelperReply* r) {
  if (::lseek(src_fd, 0, SEEK_SET) != 0) return answer(r, kUnreadable, "cannot read the picture");
  Source src(vips_source_new_from_descriptor(src_fd));
  if (!src) return answer(r, kUnreadable, "cannot read the picture");
  const char* loader = vips_foreign_find_load_source(src.get());
  if (loader == nullptr || !allowed(loader)) {
    vips_error_clear();
    return answer(r, kNotPicture, "not a picture format the thumbnail helper reads");
  }
  bool heif = std::strstr(loader, "Heif") != nullptr;
  r->heif = heif ? 1 : 0;

  // The header alone tells the size; pixels are decoded by the thumbnail below.
  Image head(heif ? vips_image_new_from_source(src.get(), "", "thumbnail", TRUE, "access", VIPS_ACCESS_SEQUENTIAL,
                                               "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr)
                  : vips_image_new_from_source(src.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!head) return answer(r, kUnreadable, "cannot read the picture");
  int W = vips_image_get_width(head.get());
  int H = vips_image_get_height(head.get());

  // Nothing is decoded yet: the header tells what decoding it would take.
  const std::string size_text = std::to_string(W) + " x " + std::to_string(H) + " pixels";
  // What libvips noted while it read the header is no reason for a refusal.
  vips_error_clear();
  if (static_cast<int64_t>(W) * H > kMaxPicturePixels) {
    return answer(r, kTooLarge,
                  (size_text + ", more than " + std::to_string(kMaxPicturePixels / 1000000) + " megapixels").c_str());
  }
  if (budget != nullptr) {
    const uint64_t bytes = decoded_bytes(head.get(), heif);
    bool waited = false;
    *ticket_used = true;
    if (!budget->acquire(ticket, bytes, [&] {
          waited = true;
          notice(kJobWaiting);
        })) {
      return answer(
          r, kTooLarge,
          (size_text + ", about " + mib(bytes) + " to decode, more than the memory budget of " + mib(budget->total()))
              .c_str());
    }
    *held = bytes;
    if (waited) notice(kJobAdmitted);
  }
  if (heif) {
    // libheif has applied the HEIF transformations; the box shrink comes
    // first, as in the libheif + ffmpeg form of this job.
    int bw = 0, bh = 0;
    heif_box_size(width, W, H, &bw, &bh);
    W = bw;
    H = bh;
  } else if (vips_image_get_orientation_swap(head.get())) {
    std::swap(W, H);
  }
  int height = scaled_height(width, W, H);
  if (height <= 0) return answer(r, kUnreadable, "the picture has no size");

  VipsImage* raw = nullptr;
  int bad = heif ? vips_thumbnail_image(head.get(), &raw, width, "height", height, "size", VIPS_SIZE_FORCE, "no_rotate",
                                        TRUE, nullptr)
                 : vips_thumbnail_source(src.get(), &raw, width, "height", height, "size", VIPS_SIZE_FORCE,
                                         "option_string", "fail_on=truncated", nullptr);
  Image thumb(raw);
  if (bad != 0 || !thumb) return answer(r, kUnreadable, "cannot read the picture");

  void* buf = nullptr;
  size_t len = 0;
  // Pixels are decoded here; a decoding failure shows up as a failed save.
  if (vips_jpegsave_buffer(thumb.get(), &buf, &len, "strip", TRUE, nullptr) != 0) {
    return answer(r, kUnreadable, "cannot decode the picture");
  }
  std::unique_ptr<void, void (*)(void*)> owned(buf, g_free);
  if (base::fs::write_all(out_fd, buf, len) != 0) {
    vips_error_clear();
    return answer(r, kThumbWriteFailed, std::strerror(errno));
  }
  r->status = kThumbDone;
  r->width = vips_image_get_width(thumb.get());
  r->height = vips_image_get_height(thumb.get());
}

}  // namespace

int init_picture_thumbs(const char* argv0) {
  if (VIPS_INIT(argv0) != 0) {
    base::log::warning("tavri-thumbd: cannot start libvips: %s", vips_error_buffer());
    return -1;
  }
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  vips_concurrency_set(1);
  vips_operation_block_set("VipsForeignLoad", TRUE);
  for (const char* l : kLoaders) vips_operation_block_set(l, FALSE);
  g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                    drop_log, nullptr);
  return 0;
}

void make_picture_thumb(int width, int src_fd, int out_fd, MemoryBudget* budget, uint64_t ticket,
                        const std::function<void(int32_t)>& notice, HelperReply* r) {
  *r = HelperReply{};
  uint64_t held = 0;
  bool ticket_used = false;
  make(width, src_fd, out_fd, budget, ticket, notice, &ticket_used, &held, r);
  if (budget != nullptr && !ticket_used) budget->abandon(ticket);
  // Frees this thread's pixel buffers, so an idle helper holds no picture;
  // only then is the memory the job held given back to the budget.
  vips_thread_shutdown();
  if (held != 0) budget->release(held);
}

}  // namespace tavri::media
