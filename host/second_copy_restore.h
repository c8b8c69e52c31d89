#pragma once
// Restore from the second copy: a stored file that the catalogue knows (its
// digest) and that is damaged or gone on this computer is fetched back from
// the second copy with `rclone copyto` (an argument vector, no shell) into a
// hidden temporary beside the album's raw folder, the same ".upload-*" name an
// upload uses (so the start-up scan removes what a crash leaves). Only when
// the fetched bytes have the catalogue's MD5 does the temporary get the
// stored modification time, an fsync, and a rename over raw/NAME followed by
// an fsync of the raw folder; then the album index, the catalogue row and the
// thumbnail follow. No half file is ever visible under raw/NAME, and nothing
// is replaced when the digests differ.

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/catalogue.h"

namespace tavri::media {
class MediaTools;
}
namespace tavri::store {
class AlbumIndex;
}

namespace tavri::host {

class Session;

enum class RestoreOutcome {
  kRestored,       // raw/NAME now holds the second copy's bytes, which have the catalogue's digest
  kAlreadyWhole,   // raw/NAME has the catalogue's digest already: nothing was done
  kNotConfigured,  // no second copy is set
  kUnknownFile,    // not USER/ACCESS/ALBUM/NAME, or the catalogue has no digest of it
  kEdited,         // raw/NAME has a new time and bytes since its digest (an edit, not damage): kept
  kNotInCopy,      // the second copy has no such file
  kDiffers,        // the second copy's file has another MD5 than the catalogue's digest: nothing replaced
  kCopyFailed,     // rclone failed (not installed, DEST unreachable, authentication …)
  kWriteFailed,    // the temporary could not be written, synced or renamed: raw/NAME unchanged
  kStopped,        // the program stopped the restore: raw/NAME unchanged
};

struct RestoreResult {
  RestoreOutcome outcome = RestoreOutcome::kWriteFailed;
  // In plain words for the log and the window, naming the file; rclone's own
  // message (without credentials) where it says more.
  QString message;
  bool ok() const { return outcome == RestoreOutcome::kRestored || outcome == RestoreOutcome::kAlreadyWhole; }
};

// "USER/ACCESS/ALBUM/NAME" (ACCESS "private" or "public", each part a valid
// stored name) into *key. False for anything else.
bool parse_restore_target(const QString& text, store::FileKey* key);
// The same text of `key`.
QString restore_target_text(const store::FileKey& key);

// The arguments of `rclone copyto` (after the program name) that fetch `rel`
// (USER/ACCESS/ALBUM/raw/NAME) from `dest` into `local_path`.
QStringList restore_arguments(const QString& dest, const QString& rel, const QString& local_path,
                              const QString& bwlimit);

// Restores `key` of `catalogue` (whose data folder holds the file) from the
// second copy at `dest` (a folder or REMOTE:PATH; empty: not configured).
// Blocks until done: reads the local file, runs rclone, reads the fetched
// bytes. `stop` (may be null) set ends rclone and the restore early. Any
// thread but one that must stay responsive; one restore of a file at a time.
// Where a restored file goes once it is in place: the album index it is
// recorded in, the media tools that measure its playing time when the
// catalogue has none, and what makes its thumbnail (null: made at once with
// `media`; the desktop hands it to its thumbnail worker). The references
// outlive the restore.
struct RestorePlace {
  store::AlbumIndex& index;
  media::MediaTools& media;
  std::function<void(const std::string& stored_path)> thumbnail;
};

RestoreResult restore_from_second_copy(const QString& dest, const QString& bwlimit, store::Catalogue& catalogue,
                                       const store::FileKey& key, const RestorePlace& place,
                                       const std::atomic<bool>* stop = nullptr);

// The window's restores: one at a time on a thread of their own, others
// queued, each against the session's catalogue open at its start and the
// second copy set in its configuration then; a restored file's thumbnail is
// made by the session's worker. Lives on the user-interface thread.
class SecondCopyRestore : public QObject {
  Q_OBJECT
 public:
  // `session` is not owned and must outlive this.
  explicit SecondCopyRestore(Session& session, QObject* parent = nullptr);
  // Stops the restore in progress (its file stays as it was) and drops the queue.
  ~SecondCopyRestore() override;

  // Queues the restore of "USER/ACCESS/ALBUM/NAME"; a target already queued
  // or in progress is not queued twice. finished() tells the result.
  void restore(const QString& target);
  bool busy() const;

 signals:
  void started(const QString& target);
  void finished(const QString& target, bool ok, const QString& message);

 private:
  void start_next();

  Session& session_;
  mutable std::mutex lock_;  // guards queue_ and current_
  QStringList queue_;
  QString current_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
};

}  // namespace tavri::host
