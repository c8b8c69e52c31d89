#pragma once
// The size rules of a thumbnail, shared by the server side and the thumbnail
// helper. Pure functions; any thread.

namespace tavri::media {

// Width of every thumbnail the programs make, in pixels.
constexpr int kThumbWidth = 90;

// Height of a `width`-pixel-wide thumbnail of a W x H picture (upright, after
// its orientation is applied), exactly as ffmpeg's "scale=WIDTH:-1" gives it:
// width * H / W rounded to the nearest integer, halves up. At least 1; 0 when
// W or H is not positive.
int scaled_height(int width, int W, int H);

// The HEIF shrink: the size (`*w`, `*h`) that a W x H picture gets in a
// `size` x `size` box (aspect ratio kept by integer division, both sides
// rounded up to even and at least 2). A picture that already fits keeps its
// size, and the answer is false; true when it is shrunk. 0 x 0 for a side
// that is not positive.
bool heif_box_size(int size, int W, int H, int* w, int* h);

}  // namespace tavri::media
