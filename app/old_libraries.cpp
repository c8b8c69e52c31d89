/*
 * Keeps a list of cleaned folder paths under one settings key, read afresh and written back whole,
 * so no state lives between calls. Listing doubles as pruning: entries that cannot be listed or
 * hold no subfolder are dropped from the settings.
 */
#include "app/old_libraries.h"

#include <QDir>
#include <QSettings>

#include <string>
#include <vector>

#include "base/fs.h"

namespace tavri::app {

namespace {

const char kKey[] = "library/old_data_folders";

bool holds_a_user(const QString& data_folder) {
  std::vector<std::string> users;
  return base::fs::list_subfolders(data_folder.toUtf8().constData(), users, false) == 0 && !users.empty();
}

}  // namespace

QStringList old_libraries(const QString& current_data_folder) {
  QSettings settings;
  const QStringList kept = settings.value(kKey).toStringList();
  const QString current = QDir::cleanPath(current_data_folder);
  QStringList there;
  for (const QString& folder : kept) {
    if (holds_a_user(folder)) there << folder;
  }
  // The current folder is left out of the answer only; `there` still has it, so it stays
  // remembered and shows up once another folder is current.
  QStringList shown = there;
  shown.removeAll(current);
  if (there != kept) settings.setValue(kKey, there);
  return shown;
}

void keep_old_library(const QString& data_folder) {
  const QString folder = QDir::cleanPath(data_folder);
  QStringList kept = QSettings().value(kKey).toStringList();
  if (kept.contains(folder)) return;
  kept << folder;
  QSettings().setValue(kKey, kept);
}

void forget_old_library(const QString& data_folder) {
  QStringList kept = QSettings().value(kKey).toStringList();
  kept.removeAll(QDir::cleanPath(data_folder));
  QSettings().setValue(kKey, kept);
}

}  // namespace tavri::app
