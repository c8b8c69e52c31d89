/*
 * Turns the list of problems into a small JSON file and back, and builds the cause keys by which
 * an entry can be matched later. Saving leaves out fields that hold their default, and loading
 * relies on a missing key reading back as that default, so the two functions must change together.
 */
#include "app/problem_state.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "base/fs.h"
#include "host/app_paths.h"

namespace tavri::app {

namespace problem_cause {

QString wrong_code(const QString& peer) { return "wrong-code:" + peer; }

QString file(const QString& user, const QString& access, const QString& album, const QString& name) {
  // The parts cannot hold "/" (the name rule), so the key is unambiguous.
  return "file:" + user + "/" + access + "/" + album + "/" + name;
}

QString album_folder_missing() { return "album-folder-missing"; }

}  // namespace problem_cause

std::string problem_state_path() { return host::app_data_path("problems.json"); }

int save_problems(const std::string& path, const QList<Problem>& problems) {
  QJsonArray list;
  for (const Problem& p : problems) {
    QJsonObject o;
    // A JSON number is a double, which holds whole milliseconds exactly up to 2^53, far beyond any
    // real date.
    o["when_ms"] = static_cast<double>(p.when.toMSecsSinceEpoch());
    o["text"] = p.text;
    if (!p.cause.isEmpty()) o["cause"] = p.cause;
    if (p.needed > 0) o["needed"] = static_cast<double>(p.needed);
    if (!p.file.isEmpty()) o["file"] = p.file;
    if (p.space_short) o["space_short"] = true;
    if (p.cleared.isValid()) o["cleared_ms"] = static_cast<double>(p.cleared.toMSecsSinceEpoch());
    list.append(o);
  }
  QJsonObject root;
  root["problems"] = list;
  const QByteArray data = QJsonDocument(root).toJson(QJsonDocument::Compact);
  return base::fs::write_file_atomic(path, data.toStdString(), 0600);
}

QList<Problem> load_problems(const std::string& path) {
  QList<Problem> out;
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return out;
  // At most 1,048,576 bytes are read. Text that does not parse gives a null document, whose
  // problem array is empty, so the result is an empty list.
  const QJsonDocument doc = QJsonDocument::fromJson(f.read(1 << 20));
  for (const QJsonValue& v : doc.object().value("problems").toArray()) {
    const QJsonObject o = v.toObject();
    Problem p;
    p.when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(o.value("when_ms").toDouble()));
    p.text = o.value("text").toString();
    p.cause = o.value("cause").toString();
    p.needed = static_cast<qint64>(o.value("needed").toDouble());
    p.file = o.value("file").toString();
    p.space_short = o.value("space_short").toBool();
    // The key is tested first because a missing one would read as 0, a valid date in 1970, and the
    // problem would count as cleared.
    if (o.contains("cleared_ms"))
      p.cleared = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(o.value("cleared_ms").toDouble()));
    // An entry without text or time is dropped; a missing when_ms reads as 0 and ends here.
    if (p.text.isEmpty() || p.when.toMSecsSinceEpoch() <= 0) continue;
    out.append(p);
  }
  return out;
}

}  // namespace tavri::app
