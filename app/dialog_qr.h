#pragma once
// The pairing dialog: the QR code the phone app scans, carrying
// "tv://<ip>:<port>,token:<token>", the address as text and a hint.
// Built completely in its constructor from the values Server::I() holds at
// that moment. User-interface thread only.

#include <QDialog>

#include <string>

class QLabel;

namespace Ui {
class DialogQR;
}

class DialogQR : public QDialog {
  Q_OBJECT
 public:
  explicit DialogQR(QWidget* parent = nullptr);
  ~DialogQR() override;

 private:
  Ui::DialogQR* ui;
};

// Draws the QR code of `text` (level H, 8-bit mode, 3 pixels per module, no
// quiet zone, pure black on white) into `label`, fixes the label's size to the
// picture's and centres it. Returns the picture's side in pixels, or 0 (label
// left as it was) when no symbol could be made.
int qr_to_label(QLabel* label, const char* text);
