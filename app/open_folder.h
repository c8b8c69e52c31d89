#pragma once
// Opening folders and files with the desktop's default program. Where none
// can open them (QDesktopServices::openUrl fails, for example with no file
// manager or viewer installed), a dialog shows the path in a read-only field,
// already selected, so that Ctrl+C or its Copy button copies it.
// User-interface thread only.

#include <QString>

class QDialog;
class QWidget;

namespace tavri::app {

// Opens the folder `path` (made absolute) as a local-file URL. True when
// handed to a file manager; false after the path dialog (parent `parent`)
// was shown. The dialog is modal but returns at once (it deletes itself when
// closed).
bool open_folder(const QString& path, QWidget* parent = nullptr);

// The same for a file, handed to the desktop's default program for its type.
bool open_file(const QString& path, QWidget* parent = nullptr);

// Shows `message` above the path in a read-only, selected field with Copy and
// Close buttons (object name "path_dialog", the field "path_field"); returns
// the dialog, shown and deleting itself when closed.
QDialog* show_path_dialog(const QString& message, const QString& path, QWidget* parent = nullptr);

// Puts `path` on the clipboard (and the X selection where there is one).
void copy_path(const QString& path);

}  // namespace tavri::app
