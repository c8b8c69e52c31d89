#pragma once
// The HEIF step of a thumbnail: libheif decodes and shrinks, Y4MEncoder writes.
// No Qt here. Any thread; jobs share no state. The box shrink on its own is
// heif_box_size (media/thumb_size.h).

#include "media/thumb_size.h"

// Decodes the HEIF file `src` (its embedded thumbnail when it has one, else the
// primary image) as 8-bit YCbCr 4:2:0, shrinks it to fit a `size` x `size` box
// (keeping the aspect ratio, both sides rounded up to even and at least 2; a
// picture that already fits is kept as it is) and writes it as one YUV4MPEG2 frame to `out`.
// Returns 0 on success; 1 on any failure, after one message on standard error
// ("Could not read HEIF file: ...", "Could not read HEIF image : ...",
// "Could not decode HEIF image : ...", "Could not scale image : ...",
// "could not write image"); -1 when `src` or `out` is null.
int heif_thumbnailer(int size, const char* src, const char* out);
