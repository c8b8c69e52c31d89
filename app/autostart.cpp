/*
 * Switches start at login on by writing a desktop entry and off by deleting it. The file on disk
 * is the only state: the query re-reads it on each call, and both it and the setter take the path
 * from one function. The entry's text is built afresh for each write from where the running
 * program is found.
 */
#include "app/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace tavri::app {

namespace {

// Desktop Entry Exec quoting: a path with reserved characters goes in double
// quotes, with '"', '`', '$' and '\' escaped.
QString exec_quoted(const QString& path) {
  // One reserved character is enough to quote the whole path: /opt/my app/x becomes "/opt/my
  // app/x", and a$b becomes "a\$b".
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool plain = true;
  for (QChar c : path) plain = plain && !reserved.contains(c);
  if (plain) return path;
  QString out = "\"";
  for (QChar c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

QString program_for_exec() {
  const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
  const QString in_path = QStandardPaths::findExecutable("tavri-assistant");
  // Both sides are canonical, so a symbolic link in PATH that leads to this executable still
  // matches and the short name is used.
  if (!in_path.isEmpty() && QFileInfo(in_path).canonicalFilePath() == self) return "tavri-assistant";
  return exec_quoted(self.isEmpty() ? QStringLiteral("tavri-assistant") : self);
}

}  // namespace

QString autostart_path() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart/tavri-assistant.desktop";
}

QString autostart_entry() {
  // The % of a field code must be doubled in Exec.
  QString program = program_for_exec();
  // Doubled after quoting; % alone does not cause quotes, so /opt/50%/x becomes /opt/50%%/x.
  program.replace("%", "%%");
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Tavri Assistant\n"
             "Comment=Receives photo and video backups from your phones in the background\n"
             "Exec=%1 --minimized\n"
             "Icon=tavri-assistant\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(program);
}

bool autostart_enabled() {
  QFile f(autostart_path());
  // A missing or unreadable entry counts as off.
  if (!f.open(QIODevice::ReadOnly)) return false;
  QTextStream in(&f);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

bool autostart_set(bool enabled, QString* error) {
  const QString path = autostart_path();
  if (!enabled) {
    // An entry that is already absent counts as success, so switching off twice is harmless.
    if (!QFile::exists(path) || QFile::remove(path)) return true;
    if (error != nullptr) *error = QFile(path).errorString();
    return false;
  }
  // QSaveFile does not create folders, so the autostart folder must exist before the open.
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    if (error != nullptr) *error = QFileInfo(path).absolutePath();
    return false;
  }
  QSaveFile f(path);
  // The order matters: only commit() puts the new text in place, so a failed open or write leaves
  // an earlier entry as it was.
  if (!f.open(QIODevice::WriteOnly) || f.write(autostart_entry().toUtf8()) < 0 || !f.commit()) {
    if (error != nullptr) *error = f.errorString();
    return false;
  }
  return true;
}

}  // namespace tavri::app
