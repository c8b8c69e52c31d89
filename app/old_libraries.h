#pragma once
// The data folders of earlier album roots whose albums the person chose to
// keep where they were ("Keep them where they are" when the root changed).
// The Photos tab shows their albums, read-only and marked as in the old
// folder, until the person forgets the folder or it is gone. Remembered in
// the program's settings. User-interface thread only.

#include <QString>
#include <QStringList>

namespace tavri::app {

// The remembered data folders that still hold a user folder, but for the
// current one, `current_data_folder`; the others are forgotten here.
QStringList old_libraries(const QString& current_data_folder);
// Remembers `data_folder` (once).
void keep_old_library(const QString& data_folder);
void forget_old_library(const QString& data_folder);

}  // namespace tavri::app
