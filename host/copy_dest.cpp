/*
 * Decides whether a destination may receive the second copy and, after a verified copy, leaves
 * this library's marker and a catalogue copy there. DestKeeper::admit() sets what Config has
 * recorded against what look_at_dest() finds; DestKeeper::verified() puts a snapshot of the
 * catalogue in a temporary folder and hands it to write_dest_identity(). Reading and writing each
 * have two paths: rclone for a remote destination, direct file calls for a folder. Config's record
 * is made last, since from then on a destination without its marker is refused.
 */
#include "host/copy_dest.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>
#include "base/fs.h"
#include "base/log.h"
#include "base/owners.h"

#include "host/catalogue_service.h"
#include "host/config.h"
#include "store/catalogue.h"
#include "store/catalogue_rescue.h"
#include "store/library_marker.h"

namespace tavri::host {

const char kDestOwnFolder[] = ".tavri-copy";

namespace {

const char kMarkerName[] = "library.json";
const char kCatalogueName[] = "catalogue.sqlite";
constexpr int kMarkerWaitMs = 30000;
constexpr int kCatalogueWaitMs = 600000;
// rclone's exit statuses for a directory and a file that are not there.
constexpr int kRcloneNoDirectory = 3;
constexpr int kRcloneNoFile = 4;

struct Rclone {
  bool started = false;
  bool finished = false;
  int exit_code = -1;
  QByteArray out;
  QString errors;
};

// Null and empty input differ: null gives rclone the null device, while a non-null array is
// written and the channel closed so that rclone sees the end of its input. exit_code means
// something only when `finished` is true, so callers test that first; a crash gives -1.
Rclone run_rclone(const QStringList& args, const QByteArray& input, int wait_ms) {
  Rclone r;
  QProcess p;
  if (input.isNull()) p.setStandardInputFile(QProcess::nullDevice());
  p.start(QStringLiteral("rclone"), args);
  r.started = p.waitForStarted(10000);
  if (!r.started) return r;
  if (!input.isNull()) {
    p.write(input);
    p.closeWriteChannel();
  }
  r.finished = p.waitForFinished(wait_ms);
  if (!r.finished) {
    // The killed process gets two seconds to end. `finished` stays false, so the caller still sees
    // a timeout.
    p.kill();
    p.waitForFinished(2000);
  }
  r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput();
  QStringList lines;
  for (const QByteArray& line : p.readAllStandardError().split('\n')) {
    if (!line.trimmed().isEmpty()) lines << parse_rclone_line(line).msg;
  }
  r.errors = without_credentials(lines.join('\n'));
  return r;
}

// The earliest failure is tested first, because the exit status and messages of a process that
// never started or was killed would mislead. A silent exit with status 7 gives "rclone exit status
// 7".
QString rclone_failure(const Rclone& r) {
  if (!r.started) return copy_failure_text(CopyFailure::kNotInstalled);
  if (!r.finished) return QStringLiteral("rclone did not answer in time");
  return r.errors.isEmpty() ? QStringLiteral("rclone exit status %1").arg(r.exit_code) : r.errors;
}

// The marker's id; empty when the text holds none.
std::string id_of_marker(const QByteArray& text) {
  // Malformed text parses to a null document, which is no object either. Broken JSON, a missing
  // key, a value that is not a string and an id refused by valid_library_id() thus all end as the
  // empty string.
  const QJsonDocument doc = QJsonDocument::fromJson(text);
  if (!doc.isObject()) return std::string();
  const std::string id = doc.object().value(QStringLiteral("library")).toString().toStdString();
  return store::valid_library_id(id) ? id : std::string();
}

QByteArray marker_text(const std::string& library_id) {
  QJsonObject o;
  o.insert(QStringLiteral("library"), QString::fromStdString(library_id));
  return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// `from` copied to `to` through a temporary beside it, flushed before it
// takes its place. 0 or -1.
int copy_file_atomic(const QString& from, const QString& to) {
  const QString temp = to + QStringLiteral(".part");
  // QFile::copy() does not overwrite, so a .part left by an interrupted run would make every later
  // copy fail.
  QFile::remove(temp);
  if (!QFile::copy(from, temp)) return -1;
  base::UniqueFd fd(::open(QFile::encodeName(temp).constData(), O_RDONLY | O_CLOEXEC));
  // rename() replaces an older `to` in one step, so a reader finds either the old copy or the new
  // one, whole. On failure the temporary is removed and the old copy stays.
  if (!fd.valid() || ::fsync(fd.get()) != 0 ||
      ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(to).constData()) != 0) {
    QFile::remove(temp);
    return -1;
  }
  // The new name is an entry in the folder, so the folder is flushed too for the rename to outlast
  // a power cut.
  base::fs::fsync_folder(QFile::encodeName(QFileInfo(to).absolutePath()).toStdString());
  return 0;
}

// A consistent copy of the catalogue file `path` that no program of ours has
// open here (a one-shot --copy-now), read without changing it. 0 or -1.
int copy_catalogue_file(const std::string& path, const std::string& to) {
  if (!QFileInfo::exists(QString::fromStdString(path))) return -1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed; closing a
    // null one does nothing.
    sqlite3_close(db);
    return -1;
  }
  const int rc = store::rescue::copy_database(db, to);
  sqlite3_close(db);
  return rc;
}

}  // namespace

QString dest_marker_path(const QString& dest) {
  return dest_join(dest, QStringLiteral("%1/%2").arg(QLatin1String(kDestOwnFolder), QLatin1String(kMarkerName)));
}

QString dest_catalogue_path(const QString& dest) {
  return dest_join(dest, QStringLiteral("%1/%2").arg(QLatin1String(kDestOwnFolder), QLatin1String(kCatalogueName)));
}

DestIdentity look_at_dest(const QString& dest, const std::string& library_id, bool marked_before) {
  DestIdentity out;
  QByteArray text;
  bool found = false;
  if (dest_is_remote(dest)) {
    const Rclone r = run_rclone({QStringLiteral("cat"), dest_marker_path(dest)}, QByteArray(), kMarkerWaitMs);
    if (r.finished && r.exit_code == 0) {
      found = true;
      text = r.out;
    } else if (!r.finished || (r.exit_code != kRcloneNoDirectory && r.exit_code != kRcloneNoFile)) {
      // Statuses 3 and 4 pass on as "no marker". Any other failure, a timeout included, proves
      // nothing about the marker and must not be taken for its absence.
      out.state = DestIdentity::State::kUnreachable;
      out.detail = rclone_failure(r);
      return out;
    }
  } else {
    QFile f(dest_marker_path(dest));
    if (f.exists()) {
      found = true;
      // A marker that exists but cannot be opened leaves `text` empty. It then counts as another
      // library's, not as no marker, so a first copy does not run over it.
      if (f.open(QIODevice::ReadOnly)) text = f.read(4096);
    }
  }
  if (!found) {
    out.state = marked_before ? DestIdentity::State::kMissing : DestIdentity::State::kUnmarked;
    return out;
  }
  out.library = id_of_marker(text);
  // The empty test keeps an unreadable marker from matching an empty library_id: with both empty
  // the state is kOtherLibrary.
  out.state = !out.library.empty() && out.library == library_id ? DestIdentity::State::kOurs
                                                                : DestIdentity::State::kOtherLibrary;
  return out;
}

QString dest_refusal_text(const DestIdentity& identity, const QString& dest) {
  switch (identity.state) {
    case DestIdentity::State::kMissing:
      return QStringLiteral("The second copy at %1 is not there (is the disk connected?)").arg(dest);
    case DestIdentity::State::kOtherLibrary:
      if (identity.library.empty()) {
        // arg() with two texts fills both places in one pass, so a "%2" inside the path is not
        // replaced in turn.
        return QStringLiteral("The second copy at %1 carries a marker that cannot be read (%2)")
            .arg(dest, dest_marker_path(dest));
      }
      return QStringLiteral("The second copy at %1 belongs to another library (%2)")
          .arg(dest, QString::fromStdString(identity.library));
    case DestIdentity::State::kOurs:
    case DestIdentity::State::kUnmarked:
    case DestIdentity::State::kUnreachable:
      break;
  }
  return QString();
}

// The marker goes before the catalogue on both paths. If the catalogue then fails, the next look
// finds this library's own marker, so the destination is still admitted and the writing can be
// repeated.
int write_dest_identity(const QString& dest, const std::string& library_id, bool marker,
                        const std::string& catalogue_file, QString* error) {
  auto fail = [error](const QString& why) {
    if (error != nullptr) *error = why;
    return -1;
  };
  const QString catalogue = QString::fromStdString(catalogue_file);
  if (dest_is_remote(dest)) {
    if (marker) {
      const Rclone r =
          run_rclone({QStringLiteral("rcat"), dest_marker_path(dest)}, marker_text(library_id), kMarkerWaitMs);
      if (!r.finished || r.exit_code != 0) return fail(rclone_failure(r));
    }
    if (!catalogue.isEmpty()) {
      const Rclone r =
          run_rclone({QStringLiteral("copyto"), catalogue, dest_catalogue_path(dest)}, QByteArray(), kCatalogueWaitMs);
      if (!r.finished || r.exit_code != 0) return fail(rclone_failure(r));
    }
    return 0;
  }
  const std::string own = QFile::encodeName(dest_join(dest, QLatin1String(kDestOwnFolder))).toStdString();
  // Only below a DEST that is there: a folder that went away is not made anew.
  if (!QFileInfo(dest).isDir()) return fail(QStringLiteral("the folder %1 is not there").arg(dest));
  if (base::fs::make_folders(own.c_str()) != 0) return fail(QStringLiteral("cannot make %1").arg(own.c_str()));
  if (marker) {
    const QByteArray text = marker_text(library_id);
    if (base::fs::write_file_atomic(QFile::encodeName(dest_marker_path(dest)).toStdString(), text.toStdString(),
                                    0644) != 0) {
      return fail(QStringLiteral("cannot write %1").arg(dest_marker_path(dest)));
    }
  }
  if (!catalogue.isEmpty() && copy_file_atomic(catalogue, dest_catalogue_path(dest)) != 0) {
    return fail(QStringLiteral("cannot write %1").arg(dest_catalogue_path(dest)));
  }
  return 0;
}

DestKeeper::DestKeeper(Config& config, std::function<std::shared_ptr<store::Catalogue>()> catalogue)
    : config_(config), catalogue_(std::move(catalogue)) {}

// *failure and *text are set only on refusal. An unreachable destination is refused here only if
// it was marked; an unmarked one gets an empty refusal text and passes.
bool DestKeeper::admit(const QString& dest, CopyFailure* failure, QString* text) {
  const std::string library = config_.library_id();
  const bool marked = config_.copy_marked(dest.toStdString(), library);
  const DestIdentity id = look_at_dest(dest, library, marked);
  if (id.state == DestIdentity::State::kUnreachable && marked) {
    // A marked DEST is written only once its marker is seen.
    *failure = classify_rclone_error(id.detail);
    // A message that classifies as kNone or kOther would not say that the destination could not be
    // read, so kUnreachable takes its place.
    if (*failure == CopyFailure::kNone || *failure == CopyFailure::kOther) *failure = CopyFailure::kUnreachable;
    *text = id.detail;
    return false;
  }
  const QString refusal = dest_refusal_text(id, dest);
  if (refusal.isEmpty()) return true;
  *failure = id.state == DestIdentity::State::kMissing ? CopyFailure::kDestMissing : CopyFailure::kDestOther;
  *text = refusal;
  return false;
}

void DestKeeper::verified(const QString& dest) {
  const std::string library = config_.library_id();
  // A marker with an empty id would be read back as another library's and block the next run.
  if (library.empty()) return;
  const bool marked = config_.copy_marked(dest.toStdString(), library);
  std::string copy;
  // The folder is deleted when this method returns; write_dest_identity() has finished with the
  // snapshot by then, as it blocks until its copy ends.
  QTemporaryDir temp;
  std::shared_ptr<store::Catalogue> cat = catalogue_ ? catalogue_() : nullptr;
  if (temp.isValid()) {
    copy = QFile::encodeName(temp.filePath(QLatin1String(kCatalogueName))).toStdString();
    // An open catalogue is flushed and copied through its own object; with none open, the file at
    // catalogue_path() is read instead. A failure empties `copy`, which write_dest_identity()
    // takes as no catalogue to put: the marker is still written and an older catalogue copy at the
    // destination stays.
    if (cat) {
      if (cat->flush() != 0 || cat->write_copy(copy) != 0) copy.clear();
    } else if (copy_catalogue_file(catalogue_path(library), copy) != 0) {
      copy.clear();
    }
  }
  // The marker is written once: admit() refuses a marked DEST without it.
  const bool write_marker = !marked;
  QString why;
  if (write_dest_identity(dest, library, write_marker, copy, &why) != 0) {
    base::log::warning("Second copy: cannot mark %s as this library's: %s", qUtf8Printable(dest), qUtf8Printable(why));
    return;
  }
  // Recorded only once the marker is in place. In the other order a failed marker write would make
  // the next run refuse the destination as missing.
  if (config_.record_copy_marked(dest.toStdString(), library) != 0) {
    base::log::warning("Second copy: cfg.txt cannot be written");
  }
}

}  // namespace tavri::host
