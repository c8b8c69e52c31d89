#pragma once
// A QR symbol as a square bitmap, on top of libqrencode. No Qt here.

namespace tavri::app {

// One picture of a QR symbol: `size` x `size` bytes, rows top to bottom, each
// row left to right, 1 for a dark module and 0 for a light one. There is no
// quiet zone: the outer rows and columns are the symbol's own border modules.
struct QrImage {
  unsigned char* pixels;
  int size;   // scale x the symbol's width in modules
  int scale;  // pixels per module along each axis
};

// Encodes the NUL-terminated `text` with QRcode_encodeString (smallest
// version that holds it, case-sensitive). `level` is a QRecLevel, `hint` a
// QRencodeMode; a `scale` below 1 means 10. Returns a record owned by the
// caller (release it with free_qr_image), or null when `text` is null,
// libqrencode gives no symbol (out of memory, text too long for the level) or
// the picture would be wider than 4096 pixels.
QrImage* make_qr_image(const char* text, int level, int hint, int scale);

// 1 for dark, 0 for light; 0 for a null helper, a helper without pixels, or
// x or y outside 0 .. size - 1.
unsigned char qr_pixel(const QrImage* helper, int x, int y);

// Releases the pixels and the record. Null is ignored.
void free_qr_image(QrImage* helper);

}  // namespace tavri::app
