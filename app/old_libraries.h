#pragma once
// The data folders of earlier album roots whose albums the person chose to
// keep where they were ("Keep them where they are" when the root changed).
// The Photos tab shows their albums, read-only and marked as in the old
// folder, until the person forgets the folder or it is gone. Remembered in
// the program's settings. User-interface thread only.

#include <QString>
#include <QStringList>

namespace tavri::app {

// The remembered data folders that still hold a user folder; the others are
// forgotten here.
QStringList old_libraries();
// Remembers `data_folder` (once); the current data folder never counts.
void keep_old_library(const QString& data_folder);
void forget_old_library(const QString& data_folder);

}  // namespace tavri::app
