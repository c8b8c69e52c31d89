#pragma once
// The picture work of the thumbnail helper tavri-thumbd, with libvips. Only the
// helper links this: picture decoders never run inside tavri-server or the
// desktop program.

#include <cstdint>
#include <functional>

#include "media/memory_budget.h"
#include "media/thumbd_wire.h"

namespace tavri::media {

// Starts libvips for a process that runs several thumbnails at once: the
// operation cache off, one libvips worker thread per job (the jobs themselves
// are the parallelism), only the loaders of JPEG, PNG, HEIF/AVIF, WebP, TIFF
// and GIF allowed, libvips' warnings not printed (failures are answered per
// job). Call once, before any job. 0, or -1 after a message on standard error.
int init_picture_thumbs(const char* argv0);

// Makes a `width`-pixel-wide JPEG thumbnail of the picture read from `src_fd`
// (from its start) and writes it to `out_fd` (from its current offset).
//
// The height is ffmpeg's "scale=WIDTH:-1" of the upright picture
// (scaled_height), so thumbnails keep the sizes they always had: EXIF
// orientation is applied first; a HEIF picture is read from its embedded
// thumbnail when it has one, with libheif's own transformations, and is sized
// through the HEIF box first (heif_box_size). JPEGs are shrunk while they are
// decoded. A truncated picture is a failure. No metadata is copied.
//
// Memory: once the header is read (nothing is decoded yet) the bytes the
// decoding holds are estimated from it (decoded_bytes); a picture of more
// than kMaxPicturePixels, or whose estimate is more than the whole of
// `budget`, is refused (kTooLarge). Otherwise the job waits until the
// estimate fits beside the jobs in flight and every job with an earlier
// ticket has been admitted (`budget`'s acquire with `ticket`, which this
// call uses or abandons; `notice` is called with kJobWaiting before such a
// wait and kJobAdmitted after it) and holds it until it returns. `budget`
// null: no budget.
//
// Fills `r`: kThumbDone with the size written; kNotPicture when no
// allowed loader knows the content; kUnreadable when decoding fails;
// kTooLarge as above; kThumbWriteFailed when the JPEG cannot be encoded or
// written. Any thread, several at once; holds no picture after it returns.
void make_picture_thumb(int width, int src_fd, int out_fd, MemoryBudget* budget, uint64_t ticket,
                        const std::function<void(int32_t)>& notice, HelperReply* r);

}  // namespace tavri::media
