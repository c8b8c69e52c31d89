#pragma once
// One run of the second copy, from start to end on the calling thread (see
// host/second_copy.h for what it keeps): the check of DEST before anything
// is written, the catalogue brought up to date with the disk (new files and
// edits get their digests), the list of every whole stored file whose digest
// is not confirmed at DEST, a look at DEST's hashes of those (already there:
// confirmed, not sent), the copy of the rest per data folder, then the
// confirmation of each file sent and of those due again. A difference is
// told by its side: DEST differs from the digest (its record loses the
// confirmation, so the next run sends it again and its older bytes go to the
// backup folder), or the local file is damaged (marked in the catalogue and
// told as a local problem; never sent).

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/second_copy.h"

namespace tavri::host {

struct CopyRunInput {
  QString dest;
  QString bwlimit;
  std::shared_ptr<store::Catalogue> catalogue;  // null: the run fails with kNoCatalogue
  media::MediaTools* media = nullptr;           // null: no reconciliation before the run
  std::function<void(const store::Problem&)> problem;
  int stall_ms = kStallSeconds * 1000;
  // Files confirmed longer ago than this are confirmed again, a day's share
  // of them per run; 0 never.
  int64_t verify_period_ms = 0;
  const std::atomic<bool>* stop = nullptr;  // set: the child is ended and the run fails with kStopped
};

struct CopyRunEnd {
  bool copied = false;   // the copy step ran to its end
  bool checked = false;  // the confirmation step ran to its end
  // Every whole stored file of the library has its digest confirmed at DEST.
  bool verified = false;
  bool by_hash = false;  // every confirmation of the run was DEST's own MD5
  qint64 unverified = 0;
  CopyFailure failure = CopyFailure::kNone;
  QString detail;  // without credentials; names the files of a difference
};

// Where a run first looks at DEST before anything is written: a folder DEST
// that is gone (a disk not mounted) is refused, so that rclone never makes
// it anew on the disk below its mount point. kNone, or the failure with its
// words in *detail.
CopyFailure check_dest_before_run(const QString& dest, QString* detail);

// When DEST's file of `key` was confirmed with the catalogue's digest of it
// (wall clock, ms); 0 when it never was, or DEST was last confirmed with
// another digest than the row's. Any thread.
qint64 good_copy_ms(store::Catalogue& catalogue, const store::FileKey& key);

// "the second copy holds the good version of 3 May", the date of
// `confirmed_ms` (the log's words, not translated).
QString good_version_words(qint64 confirmed_ms);

// good_version_words of good_copy_ms(catalogue, key), else empty: the words
// a damaged file's problem adds. Any thread.
QString good_version_note(store::Catalogue& catalogue, const store::FileKey& key);

// Runs the whole copy and confirmation; `progress` (may be null) is called on
// this thread as the phase and rclone's stats change. Blocks until done;
// records what it learns in the catalogue (its copy state and run state).
CopyRunEnd run_second_copy(const CopyRunInput& in,
                           const std::function<void(CopyStatus::Phase, const CopyProgress&)>& progress);

}  // namespace tavri::host
