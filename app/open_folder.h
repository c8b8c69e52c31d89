#pragma once
// Opening a folder in the system's file manager. Where none can open it
// (QDesktopServices::openUrl fails, for example with no file manager
// installed), a message shows the folder's path, selectable for copying.
// User-interface thread only.

#include <QString>

class QWidget;

namespace tavri::app {

// Opens `path` (made absolute) as a local-file URL. True when handed to a
// file manager; false after the message (parent `parent`) was shown. The
// message is modal but returns at once (it deletes itself when closed).
bool open_folder(const QString& path, QWidget* parent = nullptr);

}  // namespace tavri::app
