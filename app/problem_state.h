#pragma once
// The problems the status bar shows, and the small state file that keeps
// them across a restart (problems.json in the application data folder,
// written atomically), so that a problem still open when the program ended
// is shown again at its next start.

#include <QDateTime>
#include <QList>
#include <QString>

#include <string>

namespace tavri::app {

struct Problem {
  QDateTime when;  // last seen
  QString text;    // as shown, in the language of the time it happened
  // What ends it (ProblemCause); empty: it stays open until dismissed.
  QString cause;
  // Disk full: the bytes the file that did not fit needed, and whether the
  // disk had less than that free then (only then can free space tell that
  // the cause is gone).
  qint64 needed = 0;
  bool space_short = false;
  // USER/ACCESS/ALBUM/NAME of a damaged or removed stored file: the list
  // offers "Restore from second copy" for it. Empty for other problems.
  QString file;
  QDateTime cleared;  // invalid while the problem is open
  bool open() const { return !cleared.isValid(); }
};

// The causes problems are cleared by.
namespace problem_cause {
// A phone at `peer` presented an old pairing code; gone when a right code
// comes from that address.
QString wrong_code(const QString& peer);
// A file was not stored; gone when that file is stored.
QString file(const QString& user, const QString& access, const QString& album, const QString& name);
// The album folder's library is not there (a disk that is away); gone when
// it is back (host::Session::library_problem).
QString album_folder_missing();
}  // namespace problem_cause

// <application data folder>/problems.json.
std::string problem_state_path();

// Writes `problems` (oldest first) to `path` atomically. 0, or -1 when it
// could not be written (the old file is then unchanged).
int save_problems(const std::string& path, const QList<Problem>& problems);
// The problems saved in `path`; empty when there is no file or it cannot be
// read (a damaged file is ignored, and replaced by the next save).
QList<Problem> load_problems(const std::string& path);

}  // namespace tavri::app
