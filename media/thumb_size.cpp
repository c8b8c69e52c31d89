#include "media/thumb_size.h"

namespace tavri::media {

namespace {

// Even, and never below 2: a very long panorama would otherwise shrink to a
// side of 0, which no scaler accepts.
int even_up(int v) {
  if (v < 2) return 2;
  return (v % 2 != 0) ? v + 1 : v;
}

}  // namespace

int scaled_height(int width, int W, int H) {
  if (W <= 0 || H <= 0 || width <= 0) return 0;
  long long h = (static_cast<long long>(width) * H + W / 2) / W;
  return h < 1 ? 1 : static_cast<int>(h);
}

bool heif_box_size(int size, int W, int H, int* w, int* h) {
  if (size >= W && size >= H) {
    *w = W;
    *h = H;
    return false;
  }
  if (W <= 0 || H <= 0) {
    *w = 0;
    *h = 0;
    return true;
  }
  int nw = 0, nh = 0;
  if (W > H) {
    nw = size;
    nh = static_cast<int>(static_cast<long long>(H) * size / W);
  } else {
    nw = static_cast<int>(static_cast<long long>(W) * size / H);
    nh = size;
  }
  *w = even_up(nw);
  *h = even_up(nh);
  return true;
}

}  // namespace tavri::media
