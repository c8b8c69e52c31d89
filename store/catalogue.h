#pragma once
// The catalogue: what the program knows of every stored raw file (its digest,
// when and from whom it arrived, its playing time) and the history of backups,
// kept in one SQLite file per library in the application data folder. The
// files on disk stay the truth; the catalogue is their memory across starts
// and is rebuilt from them when lost.
//
// One writer thread owns the one writing connection and commits the queued
// writes in batches; every reader takes a connection of its own from a small
// pool. The file is in WAL mode, so readers never wait for the writer and the
// writer never waits for readers: an upload or a "fi" never blocks on a check.

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/catalogue_rescue.h"
#include "store/playing_time.h"

struct sqlite3;

namespace tavri::store {

// Where a stored file lives: <data folder>/owner/access/album/raw/name, in
// one of the data folders of the library (`folder`).
struct FileKey {
  std::string owner;
  std::string access;  // the access folder: "private" or "public"
  std::string album;
  std::string name;
  // The catalogue's id of the data folder; 0 stands for the current one (the
  // album root being served). Rows read back carry their folder's own id.
  int64_t folder = 0;
};

// A data folder of the library: the album root being served, or one the
// person kept when the root changed ("Keep them where they are"). Its rows
// stay in the catalogue, and the check reads its files, until it is forgotten.
struct LibraryFolder {
  int64_t id = 0;
  std::string data_dir;
  int64_t added_ms = 0;
};

// all_rows and damaged_rows of every folder at once.
constexpr int64_t kEveryFolder = -1;

// What the disk says of a file now; the catalogue compares these three.
struct FileFacts {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
};
FileFacts facts_of(const struct stat& st);
inline bool same_facts(const FileFacts& a, const FileFacts& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.inode == b.inode;
}

// What a stored file's size and modification time on disk (`now`) say
// against those of its row (`row`), before any byte is read.
enum class FactsChange {
  // Size and modification time as in the row: only the bytes can tell
  // whether the file is whole (the inode may differ).
  kSame,
  // A new modification time and a size above 0 (or a file that is empty as
  // its row was): an edit of the person's; its digest is taken anew.
  kEdited,
  // The size changed under the same modification time, or the file is now
  // empty where its row had bytes (whatever its time): damage, never learnt
  // as a new digest.
  kDamaged,
};
FactsChange facts_change(const FileFacts& row, const FileFacts& now);

struct CatalogueRow {
  FileKey key;
  FileFacts facts;
  std::string md5;           // 32 lower-case hexadecimal digits of the stored bytes
  int64_t arrived_ms = 0;    // wall clock when an upload stored it; 0 when found on disk
  std::string from_user;     // the uploading user; empty when found on disk
  std::string from_address;  // the uploading phone's IPv4 address; empty when unknown
  int64_t duration = 0;      // playing time in whole seconds (media files); kUnknownDuration not measured yet
  int64_t checked_ms = 0;    // when the digest was last taken or compared with the bytes
  int64_t damaged_ms = 0;    // when first found damaged (other bytes, or facts_change kDamaged); 0: whole
  int64_t removed_ms = 0;    // when a check first found the file missing; 0: present
};

// One phone's backup as the program saw it end.
struct BackupRecord {
  std::string user;
  int64_t first_ms = 0;  // first upload began (wall clock)
  int64_t last_ms = 0;   // last upload ended
  int files = 0;
  int photos = 0;
  int videos = 0;
  int failed = 0;
  int64_t bytes = 0;
};

// One check: a whole one (tavri-server --check), or a round of the scheduled
// check, which reads the files last checked before `due_before_ms` and may
// span restarts.
struct CheckRecord {
  int64_t id = 0;  // set by the catalogue
  int64_t started_ms = 0;
  int64_t ended_ms = 0;       // 0 while the round is still under way
  int64_t due_before_ms = 0;  // files last checked before this are read; 0 every file
  int files = 0;              // files read
  int damaged = 0;
  int removed = 0;
};

// What the second copy knows of one stored file: where it is at DEST and
// which digest was last sent there and last confirmed there (by DEST's own
// MD5 or by reading it back).
struct CopyRecord {
  FileKey key;            // folder: the row's own id
  std::string dest_path;  // relative to DEST: "ann/public/Trip/raw/x.jpg", ".tavri-copy/kept/3/ann/..."
  std::string sent_md5;   // empty: never sent by us
  int64_t sent_ms = 0;
  std::string confirmed_md5;  // empty: not confirmed (never, or DEST was found to differ)
  int64_t confirmed_ms = 0;
  int64_t differs_ms = 0;  // when DEST was last found to differ from the digest; 0: not since confirmed
};

// The second copy's last run, as the window and --status show it after a
// restart.
struct CopyRunState {
  std::string dest;          // the DEST the records are of; empty: none yet
  int64_t last_copy_ms = 0;  // the last run that ended
  bool copy_ok = false;      // it sent what it had to
  int64_t last_verify_ms = 0;
  bool verified = false;   // every whole file of the library was confirmed at DEST then
  int64_t unverified = 0;  // whole files without a confirmed digest at DEST then
  int failure = 0;         // the copy's own code of the run's failure (host::CopyFailure); 0 none
  std::string problem;     // what that failure's message said; empty when none
};

class Catalogue {
 public:
  enum class Opened {
    kExisting,  // the file was there and passed PRAGMA quick_check
    kCreated,   // there was no file; a new one was made
    // The file was unreadable or corrupt (set aside), or missing: its last
    // copy (catalogue_copy_path) is put in its place. The reconciliation
    // brings it up to date with the disk.
    kRestoredFromCopy,
    // The file was unreadable or corrupt and there was no usable copy: set
    // aside and a new one made. Digests the reconciliation takes now are of
    // the bytes as found, whole or not.
    kRebuilt,
  };

  // Opens the catalogue file `path` with `data_dir` as its current data
  // folder (registered when new), making the file when missing. A file that cannot be opened, fails PRAGMA quick_check
  // or has no usable tables is renamed to path + ".broken-<wall ms>" (with its -wal and -shm companions; nothing is
  // deleted); its copy, when that passes PRAGMA quick_check, is put in its place (kRestoredFromCopy), else a new one is
  // made (kRebuilt); then what can still be read of the broken file is carried into it (rescue::carry_over; carried()
  // tells). A missing main file also moves stale companions aside, so that an old WAL is never replayed into a new
  // file. Null, with the reason in *error, only when no usable file can be made at all. Starts the writer thread.
  static std::unique_ptr<Catalogue> open(const std::string& path, const std::string& data_dir, std::string* error);
  // Commits every queued write, stops the writer, closes every connection.
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  Opened opened() const { return opened_; }
  // True when the file found was broken (set aside: kRestoredFromCopy or
  // kRebuilt).
  bool replaced() const { return !aside_.empty(); }
  // Where a broken file was moved; empty unless replaced().
  const std::string& set_aside_path() const { return aside_; }
  // What was carried over from the broken file; all 0 unless replaced().
  const rescue::CarryOver& carried() const { return carried_; }
  const std::string& path() const { return path_; }
  // The current data folder (the album root being served). Any thread.
  std::string data_dir() const;

  // The library's data folders. Any thread.
  //
  // The folder `folder` (0: the current one) is at; empty when unknown.
  std::string data_dir_of(int64_t folder) const;
  // path_of_key in the folder of `key`; empty when the folder is unknown.
  std::string path_of(const FileKey& key) const;
  int64_t current_folder() const { return current_folder_.load(); }
  // Every folder, in id order.
  std::vector<LibraryFolder> folders() const;
  // The id of `data_dir`, or 0 when it is none of the library's.
  int64_t folder_id(const std::string& data_dir) const;
  // Registers `data_dir` (nothing when it is registered); waits for the
  // write. Its id, or 0 when it could not be stored.
  int64_t add_folder(const std::string& data_dir);
  // Makes `data_dir` (registered when new) the current folder: a root change
  // within the library. Rows with folder 0 mean it from now on. 0 or -1.
  int set_current_folder(const std::string& data_dir);
  // Drops a folder that is not the current one, and every row of it; waits.
  // 0, or -1 (the current folder, or the write failed).
  int forget_folder(int64_t folder);
  // The folder `folder` (0: the current one) is now at `data_dir`: its data
  // folder was moved as a whole. A folder registered at `data_dir` before is
  // dropped with its rows (and, were it the current one, `folder` becomes
  // current). Waits; 0 or -1.
  int set_folder_path(int64_t folder, const std::string& data_dir);
  // The row of `key` now belongs to `to_folder` (its file was moved there);
  // a row of that name there is replaced. Queued.
  void move_row(const FileKey& key, int64_t to_folder);

  // Writes. Each is queued and returns at once; the writer thread commits
  // them in order. Any thread.
  //
  // A file an upload just stored: the whole row, arrival fields included;
  // damage and removal marks are cleared.
  void record_upload(const CatalogueRow& row);
  // A digest taken of the file as it is now (found on disk, edited by the
  // person, or asked for by "fi"): facts, digest and checked time replace the
  // row's, damage and removal marks are cleared, arrival fields are kept.
  // `duration` kUnknownDuration (or any value < 0): not measured; the row
  // keeps its playing time while its size and modification time stay, else
  // the time becomes kUnknownDuration.
  void record_digest(const FileKey& key, const FileFacts& facts, const std::string& md5, int64_t duration,
                     int64_t checked_ms);
  // The bytes matched the row's digest at `checked_ms`.
  void mark_checked(const FileKey& key, int64_t checked_ms);
  // The file is damaged at `found_ms` (the checked time): its bytes differ
  // from the row's digest, or its facts say so (facts_change kDamaged). The
  // first time found is kept as the damage's; the row's facts and digest
  // stay those of the good bytes; a removal mark is cleared (the file is
  // there).
  void mark_damaged(const FileKey& key, int64_t found_ms);
  // The file is missing; the first time found is kept.
  void mark_removed(const FileKey& key, int64_t found_ms);
  // The file is no longer this catalogue's to know (it went to another data
  // folder with its row): the row is deleted, so no check reports it missing.
  void forget(const FileKey& key);
  void add_backup(const BackupRecord& backup);
  void add_check(const CheckRecord& check);
  // A round of checks that begins: stored with its start and due time, and
  // ended_ms 0 until update_check ends it. Waits for the write; returns the
  // round's id, or 0 when it could not be stored.
  int64_t begin_check(const CheckRecord& check);
  // Stores the counts and end of the round `check.id`.
  void update_check(const CheckRecord& check);
  // Waits until every write queued before the call is committed. 0, or -1
  // when a write of them failed (logged).
  int flush();

  // Writes a consistent copy of what is committed now to `to`
  // (rescue::copy_database), on a connection of its own: no write or read
  // waits for it. 0, or -1 (logged) when it could not be written (the older
  // copy stays). Any thread.
  int write_copy(const std::string& to);
  // write_copy(catalogue_copy_path(path())).
  int write_copy();

  // Reads, on a connection of the caller's own. Any thread.
  //
  // The row of `key`. True when there is one.
  bool find(const FileKey& key, CatalogueRow* row);
  // Every row of the folder `folder` (0: the current one; kEveryFolder: all),
  // in folder and key order. -1 when the read failed.
  int all_rows(std::vector<CatalogueRow>* rows, int64_t folder = 0);
  // The last `per_user` backups of every user, newest first per user, users in
  // name order. -1 when the read failed.
  int recent_backups(int per_user, std::vector<BackupRecord>* out);
  // The rows that arrived from a user (from_user not empty) before
  // `before_ms` and later than the last_ms of that user's newest backup in
  // the history (every arrival, for a user with none): files whose backup
  // never reached the history. In user order, then arrival. -1 when the read
  // failed.
  int rows_after_history(int64_t before_ms, std::vector<CatalogueRow>* rows);
  // The newest ended check. True when there was one.
  bool last_check(CheckRecord* out);
  // The newest round still under way (ended_ms 0), left by a stop or a
  // restart. True when there is one.
  bool open_check(CheckRecord* out);
  // Rows of files present and due for the check: last checked before
  // `due_before_ms`. -1 when the read failed.
  int64_t count_due(int64_t due_before_ms);
  // Rows marked damaged and not removed, of `folder` (0: the current one;
  // kEveryFolder: all), in folder and key order. -1 when the read failed.
  int damaged_rows(std::vector<CatalogueRow>* rows, int64_t folder = 0);

  // The second copy's state. Writes are queued as the others; reads on a
  // connection of the caller's own. Any thread.
  //
  // `md5` was sent to `dest_path` at `ms`: the file's record is made or its
  // sent digest and place replaced; its confirmation stays only when it is of
  // the same digest at the same place.
  void record_copy_sent(const FileKey& key, const std::string& dest_path, const std::string& md5, int64_t ms);
  // DEST holds `md5` at `dest_path` (its own hash, or read back) at `ms`.
  void record_copy_confirmed(const FileKey& key, const std::string& dest_path, const std::string& md5, int64_t ms);
  // DEST's file at `dest_path` differs from the digest (or is missing) at
  // `ms`: the confirmation goes, so the next run sends it again.
  void record_copy_differs(const FileKey& key, const std::string& dest_path, int64_t ms);
  // Every copy record, in folder and key order. -1 when the read failed.
  int copy_records(std::vector<CopyRecord>* out);
  // The record of `key` (key.folder 0: the current folder). True when there is one.
  bool copy_record(const FileKey& key, CopyRecord* out);
  // Every copy record goes (a new DEST knows none of them) and the run state
  // becomes `dest`'s with nothing done; waits. 0 or -1.
  int reset_copy_state(const std::string& dest);
  // The last run's state; false when none was ever stored.
  bool copy_run(CopyRunState* out);
  // Stores the run state; waits. 0 or -1.
  int set_copy_run(const CopyRunState& state);

  // The id of the library this catalogue belongs to (store/library_marker.h),
  // as set_library_id recorded it; empty when none is recorded. Any thread.
  std::string library_id();
  // Records `id` as the catalogue's library and waits for the write. 0, or
  // -1 when it could not be stored (logged). Any thread.
  int set_library_id(const std::string& id);

 private:
  using Write = std::function<int(sqlite3*)>;
  Catalogue() = default;
  // key.folder, or the current folder for 0.
  int64_t folder_of(const FileKey& key) const;
  // Reads the folders table into `folders_`.
  void load_folders(sqlite3* db);
  void enqueue(Write w);
  void writer_loop();
  sqlite3* take_reader();
  void give_reader(sqlite3* db);

  std::string path_;
  std::string aside_;
  std::atomic<int64_t> current_folder_{0};
  mutable std::mutex folders_lock_;
  std::map<int64_t, LibraryFolder> folders_;
  Opened opened_ = Opened::kExisting;
  rescue::CarryOver carried_;

  sqlite3* writer_db_ = nullptr;
  std::thread writer_;
  std::mutex mutex_;  // guards the queue, the counters and stop_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Write> queue_;
  uint64_t queued_ = 0;     // writes queued so far
  uint64_t committed_ = 0;  // writes the writer has finished so far
  uint64_t failed_at_ = 0;  // `queued_` number of the latest failed write; 0 none
  bool stop_ = false;

  std::mutex readers_mutex_;
  std::vector<sqlite3*> readers_;  // idle reader connections
};

// True when the catalogue file `path` exists and holds a row of any stored
// file (removed ones included). Opens it read-only and never changes it; false
// when it cannot be read. Any thread.
bool catalogue_knows_files(const std::string& path);

// "catalogue-<16 hexadecimal digits of the root's MD5>.sqlite": the name of
// the catalogue of a library from before its marker, one file per album root.
std::string catalogue_file_name(const std::string& root);

// True when the catalogue file `path`, or its copy (catalogue_copy_path),
// is there: Catalogue::open would find what is known, not make a new one.
bool catalogue_file_there(const std::string& path);

// Where the copy of the catalogue file `path` is kept: path + ".copy".
std::string catalogue_copy_path(const std::string& path);

// The key of `path` when it is <data_dir>/owner/access/album/raw/name with
// access "private" or "public". False otherwise.
bool key_of_path(const std::string& data_dir, const std::string& path, FileKey* key);
// <data_dir>/owner/access/album/raw/name.
std::string path_of_key(const std::string& data_dir, const FileKey& key);

}  // namespace tavri::store
