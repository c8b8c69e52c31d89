#pragma once
// Restore of the whole library from the second copy, onto the album root as
// it is (some files damaged or gone) or onto an empty new disk. The library
// is the one DEST's marker names (DEST/.tavri-copy/library.json); its
// catalogue is this computer's, or, when that is gone or knows no file,
// DEST's last good copy of it (DEST/.tavri-copy/catalogue.sqlite). Every file
// the catalogue knows and that is not whole here is fetched in bulk: one
// `rclone copy --files-from-raw` per data folder into a staging folder of
// ours beside that data folder (on its file system), each fetched file
// compared with the catalogue's MD5 as soon as rclone reports it copied, then
// given its stored modification time; once the fetch ends, the staged data is
// made durable (syncfs), every verified file renamed over raw/NAME beneath
// its data folder (no link followed), and the folder entries made durable.
// A file whose bytes at DEST differ from the digest is left out and named;
// nothing half written is ever visible under raw/NAME. The album index, the
// catalogue rows and the thumbnails follow. The files of the album root are
// at DEST/<user>/<access>/<album>/raw/<name>; those of a folder kept at a
// root change at DEST/.tavri-copy/kept/<folder id>/..., restored only when
// that data folder is there. The library's marker is written last, so a
// server waiting for the library takes it up only once its files are back.

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "host/second_copy_restore.h"

namespace tavri::host {

// DEST/.tavri-copy/library.json and DEST/.tavri-copy/catalogue.sqlite,
// relative to DEST.
extern const char kCopyMarkerRel[];
extern const char kCopyCatalogueRel[];
// DEST/.tavri-copy/kept, relative to DEST: one folder per kept data folder's id.
extern const char kCopyKeptRel[];

struct LibraryRestoreProgress {
  int64_t files = 0;          // fetched and compared with their digest so far
  int64_t total_files = 0;    // to fetch
  int64_t bytes = 0;          // fetched so far
  int64_t total_bytes = 0;    // the catalogue's sizes of the files to fetch
  int64_t speed = 0;          // bytes per second, rclone's figure
  int64_t seconds_left = -1;  // -1 while unknown
};

// "restoring: 12 of 30 files, 3.1 MB of 5.0 MB (62%), 1.2 MB/s, 2 s left",
// in English for the log and the terminal.
QString library_restore_progress_text(const LibraryRestoreProgress& progress);

struct LibraryRestoreResult {
  enum class Outcome {
    kAllRestored,      // every file the catalogue knows is whole here now
    kSomeNotRestored,  // some could not be (the lists say which), or nothing could start
    kNoSecondCopy,     // none is set, or DEST holds another library's copy
  };
  Outcome outcome = Outcome::kSomeNotRestored;
  // The library restored (its marker is written); empty when nothing was.
  std::string library_id;
  int restored = 0;  // fetched, compared with the digest and put in place
  int whole = 0;     // whole here already
  // One line each, naming the file as "USER/ACCESS/ALBUM/NAME" (with the
  // kept folder's data folder for one of those):
  QStringList differing;  // DEST's bytes differ from the digest: left out
  QStringList missing;    // DEST has no such file
  QStringList failed;     // could not be fetched or put in place, and why
  QStringList kept;       // changed on this computer since its digest (an edit): not replaced
  // The final count, or why nothing could start, in plain words.
  QString message;
  // 0 kAllRestored, 1 kSomeNotRestored, 2 kNoSecondCopy.
  int exit_status() const;
};

struct LibraryRestoreRequest {
  QString dest;  // a folder or REMOTE:PATH; empty: no second copy set
  QString bwlimit;
  std::string root;           // the album root; must exist (its data folder is made)
  std::string configured_id;  // the library cfg.txt names; may be empty
  // Where restored files go once in place (index, playing times, thumbnails).
  RestorePlace place;
  // Called from the calling thread and the fetch's reader, never at once,
  // about once a second while files are fetched. May be null.
  std::function<void(const LibraryRestoreProgress&)> progress;
  // Set: rclone is ended, nothing more is put in place, the result says
  // which files are not restored. May be null.
  const std::atomic<bool>* stop = nullptr;
};

// Restores the library as the header describes. Blocks until done; runs
// rclone (child processes) and reads every fetched file. Any thread but one
// that must stay responsive; one restore of a library at a time (a second
// one finds the first one's staging folder locked and leaves it). The caller
// records result.library_id in cfg.txt.
LibraryRestoreResult restore_library(const LibraryRestoreRequest& request);

// True when `root` holds no stored file of a library: its data folder is
// missing, or holds no user folder. Any thread.
bool library_folder_empty(const std::string& root);

class Session;

// The window's restore of the whole library: restore_library on a thread of
// its own against the session's root, second copy and library, its progress
// and end told by queued signals. At the end the library's id goes into
// cfg.txt, and when the session serves another (an empty library made on the
// new disk) it changes to the restored one (Session::change_root); a library
// that was not there is taken up by the session's own poll. Lives on the
// user-interface thread.
class LibraryRestore : public QObject {
  Q_OBJECT
 public:
  // `session` is not owned and must outlive this.
  explicit LibraryRestore(Session& session, QObject* parent = nullptr);
  // Stops a restore in progress (what is in place stays) and joins it.
  ~LibraryRestore() override;

  // True when a restore is worth offering: a second copy is set and the
  // album root's library folder is missing, or holds no stored file.
  bool offered();
  // Starts the restore; nothing when one runs.
  void start();
  bool busy() const { return busy_; }

 signals:
  // library_restore_progress_text of the fetch, about once a second.
  void progressed(const QString& text);
  // The restore ended: `ok` every file restored; `message` the count or why
  // nothing could start; `left_out` one line per file not restored.
  void finished(bool ok, const QString& message, const QStringList& left_out);

 private:
  Session& session_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  bool busy_ = false;
};

}  // namespace tavri::host
