#include "app/desktop_helpers.h"

#include <QDialog>
#include <QFont>
#include <QMessageBox>
#include <QString>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tavri::app {

namespace {

constexpr size_t kMessageMax = 511;

// Length of the longest prefix of `text` of at most `max` bytes that does not
// end inside a multi-byte UTF-8 sequence.
size_t utf8_prefix_len(const std::string& text, size_t max) {
  if (text.size() <= max) return text.size();
  // text[len] is the first byte dropped; while it is a continuation byte the cut moves back. With
  // 510 ASCII bytes and a two-byte character, a limit of 511 gives 510.
  size_t len = max;
  while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
  return len;
}

}  // namespace

void message_box(const char* format, ...) {
  if (format == nullptr) return;
  std::string text;
  va_list ap;
  va_start(ap, format);
  // Measuring the length uses up ap, so the second pass needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int need = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (need > 0) {
    // The extra byte holds vsnprintf's terminating zero and is trimmed off again below.
    text.resize(static_cast<size_t>(need) + 1);
    vsnprintf(&text[0], text.size(), format, ap2);
    text.resize(static_cast<size_t>(need));
  }
  va_end(ap2);
  text.resize(utf8_prefix_len(text, kMessageMax));

  QMessageBox box;
  box.setText(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
  box.exec();
}

QFont global_font() {
  QFont font("Courier New");
  font.setPixelSize(14);
  return font;
}

void style_dialog(QDialog* dialog) {
  if (dialog == nullptr) return;
  Qt::WindowFlags flags = dialog->windowFlags();
  flags &= ~Qt::WindowMaximizeButtonHint;
  flags &= ~Qt::WindowContextHelpButtonHint;
  flags |= Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint;
  // Qt hides a visible widget when its flags change, so call this before showing the dialog.
  dialog->setWindowFlags(flags);
}

}  // namespace tavri::app
