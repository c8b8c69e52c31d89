#pragma once
// The catalogue of the album root being served, for both programs: opened at
// start-up in the application data folder, reconciled with the disk in the
// background, fed by the digest thread after every stored upload and by the
// end of every backup.

#include <memory>
#include <string>
#include <vector>

namespace tavri::store {
class Catalogue;
}

namespace tavri::host {

struct BackupSummary;

// <application data folder>/catalogue-<hash of root>.sqlite.
std::string catalogue_path(const std::string& root);

// Opens the catalogue of `root` (whose data folder is `data_dir`), makes it
// the current one (current_catalogue), fills the album index from it
// (store::load_index_from_catalogue: a read of its rows), starts the digest thread
// and the reconciliation with the disk on a background thread at idle
// priority; returns without waiting for either. A broken catalogue is set
// aside and rebuilt (logged). When the reconciliation ends it logs
// "catalogue reconciled: N files, M digests taken, R removed outside the
// program" (each removal also goes to StoreCheck::problemFound) and starts
// the scheduled check (host/store_check.h) with the configured period. 0, or -1 when no
// catalogue can be opened (logged; the server then serves without one, and
// "fi" computes every digest). UI thread.
int start_catalogue(const std::string& root, const std::string& data_dir);

// The catalogue of the album root being served (the server's context
// holds it), or null. Any thread.
std::shared_ptr<store::Catalogue> current_catalogue();

// Stops the reconciliation, the scheduled check and the digest thread, commits what is queued and
// closes the catalogue. Safe without a start. UI thread.
void stop_catalogue();

// After a stored upload: queues the digest of `stored_path` with its arrival
// (now), sender and the peer address of the connection socket `conn`. A
// path outside the current catalogue's data folder is not recorded. Any
// thread; returns at once.
void digest_upload(int conn, const char* user, const char* stored_path);

// Adds an ended backup to the history. Any thread.
void record_backup(const BackupSummary& summary);

// The newest backup of every user in the current catalogue's history, users
// in name order. The history keeps how many files failed, not why: the
// reasons' counts (disk_full ...) are 0. 0, or -1 when there is no catalogue
// or it cannot be read. Any thread.
int last_backups(std::vector<BackupSummary>* out);

}  // namespace tavri::host
