#include "host/app_paths.h"

#include <QStandardPaths>
#include <QString>

namespace tavri::host {

std::string app_data_folder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toUtf8().toStdString();
}

std::string app_data_path(const std::string& name) { return app_data_folder() + "/" + name; }

}  // namespace tavri::host
