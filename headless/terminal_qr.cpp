/*
 * Encodes text as a QR code and prints two module rows per line, drawing the light modules as
 * foreground.
 */
#include "headless/terminal_qr.h"

#include <qrencode.h>

#include <memory>

std::string terminal_qr(const std::string& text, int quiet, bool colour) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1),
                                                  QRcode_free);
  if (!code) return std::string();
  const int w = code->width;
  // A 21-module code with a quiet zone of 4 gives 29 rows, hence 15 lines.
  const int side = w + 2 * quiet;
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= w || y >= w) return false;
    return (code->data[y * w + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    if (colour) out += "\033[97;40m";
    for (int x = 0; x < side; ++x) {
      bool top_light = !dark(x, y);
      // The side is odd, so the last line has no lower row and that half stays background.
      bool bottom_light = y + 1 < side ? !dark(x, y + 1) : false;
      if (top_light && bottom_light)
        out += "\u2588";
      else if (top_light)
        out += "\u2580";
      else if (bottom_light)
        out += "\u2584";
      else
        out += " ";
    }
    out += colour ? "\033[0m\n" : "\n";
  }
  return out;
}
