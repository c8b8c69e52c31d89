/*
 * Encodes text with libqrencode and enlarges each module to a square of bytes in one flat array.
 * make_qr_image hands out a record that qr_pixel reads within its bounds and free_qr_image
 * releases, pixels before record.
 */
#include "app/qr_image.h"

#include <qrencode.h>

#include <cstring>
#include <memory>
#include <new>

namespace tavri::app {

namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QrImage* make_qr_image(const char* text, int level, int hint, int scale) {
  if (text == nullptr) return nullptr;
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeString(text, 0, static_cast<QRecLevel>(level), static_cast<QRencodeMode>(hint), 1));
  if (!code || code->width <= 0) return nullptr;

  const int s = scale < 1 ? 10 : scale;
  const int w = code->width;
  // Same test as s * w > 4096 but without the risk of overflow: s = 10 allows up to 409 modules,
  // and s above 4096 makes the quotient 0, which refuses every symbol.
  if (w > 4096 / s) return nullptr;
  const int size = s * w;

  // This pointer would delete the record but not its pixels, so no return may come between a
  // successful pixel allocation and release().
  std::unique_ptr<QrImage> helper(new (std::nothrow) QrImage{nullptr, size, s});
  if (!helper) return nullptr;
  helper->pixels = new (std::nothrow) unsigned char[static_cast<size_t>(size) * size];
  if (helper->pixels == nullptr) return nullptr;

  for (int my = 0; my < w; ++my) {
    for (int mx = 0; mx < w; ++mx) {
      // Bit 0 of a libqrencode module byte is its colour; the other bits describe the kind of
      // module and are masked off.
      const unsigned char dark = code->data[my * w + mx] & 1;
      for (int dy = 0; dy < s; ++dy) {
        // With s = 10 and w = 21, size is 210, and module mx = 2, my = 1 fills bytes 20 to 29 of
        // rows 10 to 19.
        unsigned char* row = helper->pixels + static_cast<size_t>(my * s + dy) * size;
        memset(row + mx * s, dark, static_cast<size_t>(s));
      }
    }
  }
  return helper.release();
}

unsigned char qr_pixel(const QrImage* helper, int x, int y) {
  if (helper == nullptr || helper->pixels == nullptr) return 0;
  if (x < 0 || y < 0 || x >= helper->size || y >= helper->size) return 0;
  return helper->pixels[static_cast<size_t>(y) * helper->size + x];
}

void free_qr_image(QrImage* helper) {
  if (helper == nullptr) return;
  delete[] helper->pixels;
  delete helper;
}

}  // namespace tavri::app
