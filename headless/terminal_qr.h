#pragma once
// The pairing QR code drawn for a terminal.

#include <string>

// The QR code of `text` (libqrencode, error-correction level H, 8-bit mode) as
// lines of UTF-8 half blocks, two module rows per line, with a quiet zone of
// `quiet` modules on every side. With `colour`, colours are set explicitly
// (bright white light modules on black), so the code reads the same on light
// and dark terminals; without it (output into a file or a pipe) the lines
// carry no escape sequence. Empty when the text cannot be encoded.
std::string terminal_qr(const std::string& text, int quiet = 4, bool colour = true);
