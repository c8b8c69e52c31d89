#include "host/app_paths.h"

#include <dirent.h>

#include <QDir>
#include <QStandardPaths>
#include <QString>

#include "base/owners.h"

std::string get_appdata_dir() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toUtf8().toStdString();
}

std::string get_appdata_dir_with(const std::string& name) { return get_appdata_dir() + "/" + name; }

std::string get_tmp_dir() {
  return QStandardPaths::writableLocation(QStandardPaths::TempLocation).toUtf8().toStdString();
}

void mkdir_p(const std::string& path) {
  QString p = QString::fromUtf8(path.c_str());
  QDir dir(p);
  if (!dir.exists()) dir.mkpath(p);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  unique_dir dir(opendir(path.c_str()));
  if (!dir) return out;
  while (struct dirent* e = readdir(dir.get())) {
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    out.emplace_back(e->d_name);
  }
  return out;
}
