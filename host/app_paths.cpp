/*
 * Asks Qt for the application's data folder anew at each call, builds paths inside it and can make
 * it the working folder of the process.
 */
#include "host/app_paths.h"

#include <unistd.h>

#include <cerrno>

#include <QStandardPaths>
#include <QString>

#include "base/fs.h"

namespace tavri::host {

std::string app_data_folder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toUtf8().toStdString();
}

std::string app_data_path(const std::string& name) { return app_data_folder() + "/" + name; }

int enter_app_data_folder() {
  const std::string folder = app_data_folder();
  if (folder.empty()) {
    errno = ENOENT;
    return -1;
  }
  // The result is not looked at here: if the folder is still missing, chdir fails and sets errno.
  base::fs::make_folders(folder.c_str());
  return ::chdir(folder.c_str());
}

}  // namespace tavri::host
