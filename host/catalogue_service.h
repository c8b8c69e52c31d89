#pragma once
// The catalogue of the library being served: opened at start-up in the
// application data folder, reconciled with the disk in the background, fed
// by the digest thread after every stored upload and by the end of every
// backup. One per session; it reports what the reconciliation finds to the
// session's scheduled check and starts it. Besides the album root's data
// folder it knows those the person kept at a root change, whose files it
// reconciles and checks too.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/catalogue.h"

namespace tavri::media {
class MediaTools;
}
namespace tavri::proto {
class ServerContext;
}
namespace tavri::store {
class AlbumIndex;
class DigestWorker;
}  // namespace tavri::store

namespace tavri::host {

struct BackupSummary;
class StoreCheck;

// <application data folder>/catalogue-<library id>.sqlite: the catalogue of
// the library `library_id` (host/library_identity.h).
std::string catalogue_path(const std::string& library_id);

// Logs how `cat` was opened: a warning when it was unreadable (restored from
// its copy, or rebuilt from the disk with digests of the bytes as found) and
// what was carried over from the unreadable file; a line when it is new.
void log_opened(const store::Catalogue& cat);

class CatalogueService {
 public:
  // Every argument outlives this object: the catalogue open now is the one
  // `server` answers "fi" from, `index` is filled from it, digests and
  // playing times are taken with `media`, and what the reconciliation finds
  // goes to `check`.
  CatalogueService(StoreCheck& check, store::AlbumIndex& index, media::MediaTools& media, proto::ServerContext& server);
  // stop().
  ~CatalogueService();
  CatalogueService(const CatalogueService&) = delete;
  CatalogueService& operator=(const CatalogueService&) = delete;

  // Opens the catalogue of the library `library_id` (catalogue_path), served
  // at `root` (whose data folder is `data_dir`), in place of the one open now,
  // records the id in it, fills the album index from it (a read of its rows),
  // starts the digest thread and the reconciliation with the disk on a
  // background thread at idle priority; returns without waiting for either.
  // A broken catalogue is set aside and replaced by its copy, or rebuilt
  // when it has none (log_opened; opened() tells). Before anything
  // else reads it, a backup that an earlier run of the program did not see
  // end (it was killed during it) goes into the history as its files' rows
  // tell it (store::end_unrecorded_backups; rows from before this object was
  // made only, so a backup still under way here is left to its end; each
  // one logged "backup of USER cut short ..."). When the
  // reconciliation ends it logs "catalogue reconciled: N files, M digests
  // taken, R removed outside the program" (each removal also goes to
  // StoreCheck::report) and starts the scheduled check with `check_period_ms`
  // (0: off), which pauses while `busy` answers true. 0, or -1 when no
  // catalogue can be opened (logged; the server then serves without one,
  // and "fi" computes every digest). After the reconciliation, and then
  // once a day while it runs, a copy of the catalogue is written
  // (Catalogue::write_copy). UI thread.
  int start(const std::string& library_id, const std::string& root, const std::string& data_dir,
            int64_t check_period_ms, std::function<bool()> busy);

  // Stops the reconciliation, the scheduled check and the digest thread,
  // commits what is queued and closes the catalogue. Safe without a start.
  // UI thread.
  void stop();

  // The person forgets the kept data folder `data_dir` (a former album
  // root): its rows leave the catalogue and the check no longer reads it;
  // its files stay on disk. Nothing for the current folder or one the
  // library does not know. 0, or -1 when the catalogue could not be written.
  // Any thread.
  int forget_folder(const std::string& data_dir);

  // The catalogue open now, or null. Any thread.
  std::shared_ptr<store::Catalogue> current();

  // How the catalogue of the last start() was found (kExisting before any).
  // UI thread.
  store::Catalogue::Opened opened() const { return opened_; }

  // After a stored upload: queues the digest of `stored_path` with its
  // arrival (now), sender and the peer address of the connection socket
  // `conn`. A path outside the open catalogue's data folder is not recorded.
  // Any thread; returns at once.
  void digest_upload(int conn, const char* user, const char* stored_path);

  // Adds an ended backup to the history. Any thread.
  void record_backup(const BackupSummary& summary);

  // The newest backup of every user in the history, users in name order.
  // The history keeps how many files failed, not why: the reasons' counts
  // (disk_full ...) are 0. 0, or -1 when there is no catalogue or it cannot
  // be read. Any thread.
  int last_backups(std::vector<BackupSummary>* out);

 private:
  StoreCheck& check_;
  store::AlbumIndex& index_;
  media::MediaTools& media_;
  proto::ServerContext& server_;
  std::mutex lock_;  // guards every member but `stop_`
  std::shared_ptr<store::Catalogue> catalogue_;
  std::unique_ptr<store::DigestWorker> digests_;
  store::Catalogue::Opened opened_ = store::Catalogue::Opened::kExisting;
  // The reconciliation's thread, which then writes the daily copy.
  std::thread reconcile_;
  std::mutex copy_lock_;  // with copy_wake_, ends the wait for the next copy at stop
  std::condition_variable copy_wake_;
  std::atomic<bool> stop_{false};
  const int64_t made_ms_;  // wall clock when this object was made
};

}  // namespace tavri::host
