#pragma once
// Small desktop conveniences shared by the window, the panels and the dialogs.
// All of them create or change widgets or fonts: call them on the
// user-interface thread only, after the QApplication exists.

class QDialog;
class QFont;

namespace tavri::app {

// Formats the text printf-style and shows it in a parentless, modal
// QMessageBox with the default buttons; returns when the user closes it.
// At most 511 bytes of text are shown: a longer text is cut at the last whole
// UTF-8 character that fits. Pass translated texts as an argument ("%s"),
// never as the format.
void message_box(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The application font: family "Courier New", 14 pixels, default weight, not
// italic. A new value each call.
QFont global_font();

// Drops the maximise and context-help buttons of `dialog`: removes
// Qt::WindowMaximizeButtonHint and Qt::WindowContextHelpButtonHint from its
// window flags and adds Qt::CustomizeWindowHint and
// Qt::MSWindowsFixedSizeDialogHint. A null dialog is ignored.
void style_dialog(QDialog* dialog);

}  // namespace tavri::app
