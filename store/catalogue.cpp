/*
 * Keeps a SQLite database of the stored files, with their digests, backups, checks and the state
 * of a second copy. Opening it repairs, restores or creates the file, brings its tables up to date
 * and starts one writer thread. From then on changes are queued as closures, which that thread
 * runs in batches on its own connection; methods that need the outcome wait with flush(). Queries
 * borrow a connection from a pool and return it, so no connection serves two threads at once. The
 * registered folders are mirrored in memory under their own lock, and folder 0 in a key stands for
 * the current folder.
 */
#include "store/catalogue.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/md5.h"
#include "store/album_index.h"

namespace tavri::store {

namespace {

// 2: checks carry due_before_ms (rounds of the scheduled check); a version 1
// file gets the column when it is opened.
// 3: one catalogue knows every data folder of its library (folders); a file's
// row names its folder. The files of an older file become the opened data
// folder's (folder 1).
constexpr int kSchemaVersion = 3;
// How long a connection waits for a lock held by another before SQLite gives up with a busy error:
// ten seconds.
constexpr int kBusyMs = 10000;

// The primary key is what the ON CONFLICT clauses of the upserts name, so a change to it must be
// made there too. In damaged_ms and removed_ms 0 means "not so"; another value is the time it was
// found.
const char* const kFilesTable =
    "CREATE TABLE IF NOT EXISTS files("
    " folder INTEGER NOT NULL,"
    " owner TEXT NOT NULL, access TEXT NOT NULL, album TEXT NOT NULL, name TEXT NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, md5 TEXT NOT NULL,"
    " arrived_ms INTEGER NOT NULL DEFAULT 0, from_user TEXT NOT NULL DEFAULT '',"
    " from_address TEXT NOT NULL DEFAULT '', duration INTEGER NOT NULL DEFAULT 0,"
    " checked_ms INTEGER NOT NULL DEFAULT 0, damaged_ms INTEGER NOT NULL DEFAULT 0,"
    " removed_ms INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(folder, owner, access, album, name)) WITHOUT ROWID;";

// A row of checks with ended_ms 0 is a check still open; read_check's callers tell open and
// finished ones apart by that alone.
const char* const kOtherTables =
    "CREATE TABLE IF NOT EXISTS folders("
    " id INTEGER PRIMARY KEY, data_dir TEXT NOT NULL UNIQUE, added_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS backups("
    " id INTEGER PRIMARY KEY, user TEXT NOT NULL, first_ms INTEGER NOT NULL, last_ms INTEGER NOT NULL,"
    " files INTEGER NOT NULL, photos INTEGER NOT NULL, videos INTEGER NOT NULL, failed INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS backups_by_user ON backups(user, last_ms);"
    "CREATE TABLE IF NOT EXISTS checks("
    " id INTEGER PRIMARY KEY, started_ms INTEGER NOT NULL, ended_ms INTEGER NOT NULL,"
    " files INTEGER NOT NULL, damaged INTEGER NOT NULL, removed INTEGER NOT NULL,"
    " due_before_ms INTEGER NOT NULL DEFAULT 0);";

// The second copy's state: per stored file where it is at DEST and which
// digest was sent and confirmed there; and its last run (one row).
const char* const kCopyTables =
    "CREATE TABLE IF NOT EXISTS copy_state("
    " folder INTEGER NOT NULL,"
    " owner TEXT NOT NULL, access TEXT NOT NULL, album TEXT NOT NULL, name TEXT NOT NULL,"
    " dest_path TEXT NOT NULL, sent_md5 TEXT NOT NULL DEFAULT '', sent_ms INTEGER NOT NULL DEFAULT 0,"
    " confirmed_md5 TEXT NOT NULL DEFAULT '', confirmed_ms INTEGER NOT NULL DEFAULT 0,"
    " differs_ms INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(folder, owner, access, album, name)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS copy_run("
    " id INTEGER PRIMARY KEY CHECK(id = 1), dest TEXT NOT NULL, last_copy_ms INTEGER NOT NULL,"
    " copy_ok INTEGER NOT NULL, last_verify_ms INTEGER NOT NULL, verified INTEGER NOT NULL,"
    " unverified INTEGER NOT NULL, failure INTEGER NOT NULL, problem TEXT NOT NULL);";

// Facts of the catalogue itself, such as the id of the library it belongs to.
const char* const kMetaSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;";
const char kLibraryIdKey[] = "library_id";

// A prepared statement that finalizes itself; every value is bound, never
// pasted into the SQL text.
class Statement {
 public:
  // A failed prepare leaves st_ null. Binding then does nothing and step() returns SQLITE_ERROR,
  // so callers can chain their binds and look only at the final result.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      LOG_ERROR("catalogue: prepare failed: %s", sqlite3_errmsg(db));
      st_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return st_ != nullptr; }
  Statement& text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so `v` may be a temporary that
    // is gone before the statement runs.
    if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& i64(int i, int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // Binds owner, access, album and name at `first` to `first` + 3; the
  // folder is bound on its own.
  Statement& key(int first, const FileKey& k) {
    return text(first, k.owner).text(first + 1, k.access).text(first + 2, k.album).text(first + 3, k.name);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  // Runs a statement that returns no rows. 0 or -1 (logged).
  int run() {
    // Only SQLITE_DONE counts as success: a statement that yields a row would be reported as
    // failed here.
    int rc = step();
    if (rc == SQLITE_DONE) return 0;
    LOG_ERROR("catalogue: write failed: %s", sqlite3_errmsg(db_));
    return -1;
  }
  // Columns are counted from 0, while the parameters of text() and i64() are counted from 1.
  int64_t col_i64(int i) { return sqlite3_column_int64(st_, i); }
  std::string col_text(int i) {
    // The text is fetched before its length, because sqlite3_column_bytes reports the size of the
    // form the last conversion left. A NULL column gives an empty string.
    const unsigned char* p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i)) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

int exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return 0;
  LOG_ERROR("catalogue: %s failed: %s", sql, msg ? msg : "?");
  sqlite3_free(msg);
  return -1;
}

// sqlite3_close_v2 puts the real close off until the last statement is finalized, where
// sqlite3_close would refuse.
void close_db(sqlite3* db) {
  if (db) sqlite3_close_v2(db);
}

sqlite3* open_db(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so it must be used by one thread at
  // a time; the writer thread and the reader pool see to that. A failed open can still hand back a
  // handle, which has to be closed.
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    close_db(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyMs);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// True when the file answers "ok" to PRAGMA quick_check and holds our
// tables in a version this program reads (or none yet: a new empty file).
bool usable(sqlite3* db) {
  {
    // The inner block finalizes this statement before the next one is prepared. quick_check can
    // return several rows of problems; a sound file gives the single row "ok".
    Statement st(db, "PRAGMA quick_check");
    if (!st.ok() || st.step() != SQLITE_ROW || st.col_text(0) != "ok") return false;
  }
  Statement v(db, "PRAGMA user_version");
  if (!v.ok() || v.step() != SQLITE_ROW) return false;
  int64_t version = v.col_i64(0);
  // A new file has version 0. A version above kSchemaVersion counts as unusable, so open() sets
  // such a file aside instead of writing to it.
  return version >= 0 && version <= kSchemaVersion;
}

int64_t user_version(sqlite3* db) {
  Statement v(db, "PRAGMA user_version");
  return v.ok() && v.step() == SQLITE_ROW ? v.col_i64(0) : -1;
}

// Makes the file WAL, creates the tables (or brings an older file's to this
// version) and marks the version. The files of a file older than version 3
// become those of `data_dir`, registered as folder 1.
int prepare_schema(sqlite3* db, const std::string& data_dir) {
  {
    Statement wal(db, "PRAGMA journal_mode=WAL");
    if (!wal.ok() || wal.step() != SQLITE_ROW || wal.col_text(0) != "wal") return -1;
  }
  // Read before the tables are made and the new version is set, since it decides which of the
  // upgrade steps below apply.
  const int64_t version = user_version(db);
  if (exec(db, "PRAGMA synchronous=NORMAL") != 0 || exec(db, kOtherTables) != 0 || exec(db, kMetaSchema) != 0 ||
      exec(db, kCopyTables) != 0) {
    return -1;
  }
  // CREATE TABLE IF NOT EXISTS leaves an existing checks table as it is, so the column has to be
  // added separately. A version 1 file then goes through the folder step below as well.
  if (version == 1 && exec(db, "ALTER TABLE checks ADD COLUMN due_before_ms INTEGER NOT NULL DEFAULT 0") != 0) {
    return -1;
  }
  // ALTER TABLE cannot change a primary key, so the files table is rebuilt with the folder in its
  // key. The old table is renamed first, because kFilesTable would otherwise find a table called
  // files and make nothing.
  if (version >= 1 && version < 3) {
    if (exec(db, "BEGIN IMMEDIATE") != 0) return -1;
    Statement folder(db, "INSERT OR IGNORE INTO folders(id, data_dir, added_ms) VALUES(1, ?1, ?2)");
    folder.text(1, data_dir).i64(2, base::clock::wall_ms());
    const bool moved =
        folder.run() == 0 && exec(db, "ALTER TABLE files RENAME TO files_before_folders") == 0 &&
        exec(db, kFilesTable) == 0 &&
        exec(db,
             "INSERT INTO files(folder, owner, access, album, name, size, mtime_ns, inode, md5, arrived_ms,"
             " from_user, from_address, duration, checked_ms, damaged_ms, removed_ms)"
             " SELECT 1, owner, access, album, name, size, mtime_ns, inode, md5, arrived_ms, from_user,"
             " from_address, duration, checked_ms, damaged_ms, removed_ms FROM files_before_folders") == 0 &&
        exec(db, "DROP TABLE files_before_folders") == 0;
    // The transaction covers the rename, the copy and the drop together, so after a rollback the
    // old files table is back with its rows.
    if (!moved || exec(db, "COMMIT") != 0) {
      exec(db, "ROLLBACK");
      return -1;
    }
  } else if (exec(db, kFilesTable) != 0) {
    return -1;
  }
  char sql[64];
  std::snprintf(sql, sizeof sql, "PRAGMA user_version=%d", kSchemaVersion);
  return exec(db, sql);
}

// The id of the folder row of `data_dir`, made when missing; 0 on failure.
int64_t register_folder(sqlite3* db, const std::string& data_dir) {
  {
    // The UNIQUE data_dir turns a second registration into a no-op. The id is then read with a
    // SELECT, as the last insert id says nothing about a row that was ignored.
    Statement add(db, "INSERT OR IGNORE INTO folders(data_dir, added_ms) VALUES(?1, ?2)");
    add.text(1, data_dir).i64(2, base::clock::wall_ms());
    if (add.run() != 0) return 0;
  }
  Statement id(db, "SELECT id FROM folders WHERE data_dir=?1");
  id.text(1, data_dir);
  return id.step() == SQLITE_ROW ? id.col_i64(0) : 0;
}

// lstat does not follow links, so a link whose target is missing still counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames `path` and its -wal and -shm companions to `aside`(-wal, -shm).
// Nothing is deleted: a broken catalogue stays for whoever wants to look.
void move_aside(const std::string& path, const std::string& aside, bool main_file) {
  // With `main_file` false only the companions are moved, for the case that the main file is gone
  // already. A failed rename is logged and the work goes on.
  if (main_file && ::rename(path.c_str(), aside.c_str()) != 0) {
    LOG_ERROR("catalogue: cannot move %s aside: %s", path.c_str(), std::strerror(errno));
  }
  // A -wal file left behind would lie beside the next database of the same name, which SQLite
  // looks up by exactly this name.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string from = path + suffix;
    if (exists(from)) ::rename(from.c_str(), (aside + suffix).c_str());
  }
}

CatalogueRow read_row(Statement& st) {
  CatalogueRow r;
  // The folder is the last of the selected columns (15) but the fifth member of the key. These
  // numbers follow the order of ROW_COLUMNS and must change with it.
  r.key = {st.col_text(0), st.col_text(1), st.col_text(2), st.col_text(3), st.col_i64(15)};
  r.facts.size = st.col_i64(4);
  r.facts.mtime_ns = st.col_i64(5);
  r.facts.inode = static_cast<uint64_t>(st.col_i64(6));
  r.md5 = st.col_text(7);
  r.arrived_ms = st.col_i64(8);
  r.from_user = st.col_text(9);
  r.from_address = st.col_text(10);
  r.duration = st.col_i64(11);
  r.checked_ms = st.col_i64(12);
  r.damaged_ms = st.col_i64(13);
  r.removed_ms = st.col_i64(14);
  return r;
}

// Serves both as the column list of the inserts and as the select list for read_row. A column
// added here needs a value in record_upload and record_digest and a new index in read_row.
#define ROW_COLUMNS                                                                                        \
  "owner, access, album, name, size, mtime_ns, inode, md5, arrived_ms, from_user, from_address, duration," \
  " checked_ms, damaged_ms, removed_ms, folder"

}  // namespace

FileFacts facts_of(const struct stat& st) {
  FileFacts f;
  f.size = static_cast<int64_t>(st.st_size);
  f.mtime_ns = mtime_ns(st);
  f.inode = static_cast<uint64_t>(st.st_ino);
  return f;
}

// The order of the tests decides. A row of 1000 bytes whose file now has 0 is damaged even if the
// time changed; with a new time any other size is an edit; with the same time but 900 bytes it is
// damaged. The inode is not compared.
FactsChange facts_change(const FileFacts& row, const FileFacts& now) {
  if (now.size == 0 && row.size > 0) return FactsChange::kDamaged;
  if (now.mtime_ns != row.mtime_ns) return FactsChange::kEdited;
  if (now.size != row.size) return FactsChange::kDamaged;
  return FactsChange::kSame;
}

namespace {

// Puts the copy of the catalogue `path` in its place (there is no file at
// `path` now) and opens it; null, with nothing left at `path`, when there is
// no usable copy.
sqlite3* open_copy_in_place(const std::string& path, const std::string& data_dir, int flags) {
  // A copy gets the same tests as any catalogue, so one that is itself broken or too new is not
  // taken.
  if (rescue::put_back_copy(catalogue_copy_path(path), path) != 0) return nullptr;
  sqlite3* db = open_db(path, flags);
  if (db != nullptr && usable(db) && prepare_schema(db, data_dir) == 0) return db;
  close_db(db);
  // The leftovers go so that open() can create an empty catalogue at `path`; the copy itself stays
  // where it is.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  return nullptr;
}

}  // namespace

// Tries the file at `path` first, then its copy, then a new empty file, and records in opened_
// which it was. Null is returned only when even a new file cannot be set up or the folder cannot
// be registered; `error` then has the reason.
std::unique_ptr<Catalogue> Catalogue::open(const std::string& path, const std::string& data_dir, std::string* error) {
  std::unique_ptr<Catalogue> c(new Catalogue);
  c->path_ = path;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

  sqlite3* db = nullptr;
  if (!exists(path)) {
    c->opened_ = Catalogue::Opened::kCreated;
    // Without a main file, a -wal or -shm still lying there belongs to a catalogue that is gone,
    // so it is moved away before anything new takes the name.
    const std::string aside = path + ".stale-" + std::to_string(base::clock::wall_ms());
    move_aside(path, aside, false);
    // A catalogue lost (its copy still there) comes back as the copy knew it.
    if (exists(catalogue_copy_path(path))) db = open_copy_in_place(path, data_dir, flags);
    if (db != nullptr) c->opened_ = Catalogue::Opened::kRestoredFromCopy;
  } else {
    db = open_db(path, flags);
    if (db == nullptr || !usable(db) || prepare_schema(db, data_dir) != 0) {
      close_db(db);
      db = nullptr;
      // The time in milliseconds keeps the names of files set aside at different moments apart, so
      // that an earlier one is not overwritten.
      c->aside_ = path + ".broken-" + std::to_string(base::clock::wall_ms());
      move_aside(path, c->aside_, true);
      db = open_copy_in_place(path, data_dir, flags);
      c->opened_ = db != nullptr ? Catalogue::Opened::kRestoredFromCopy : Catalogue::Opened::kRebuilt;
    }
  }
  // Reached with db null when there was neither a usable file nor a usable copy; the flags let
  // SQLite create the file.
  if (db == nullptr) {
    db = open_db(path, flags);
    if (db == nullptr || prepare_schema(db, data_dir) != 0) {
      // The message belongs to the connection, so it is copied into `error` before the connection
      // is closed.
      if (error) *error = db ? sqlite3_errmsg(db) : "cannot create " + path;
      close_db(db);
      return nullptr;
    }
  }
  const int64_t folder = register_folder(db, data_dir);
  if (folder == 0) {
    if (error) *error = sqlite3_errmsg(db);
    close_db(db);
    return nullptr;
  }
  // Set before the writer thread starts and before `c` is handed out, so calls that leave the
  // folder at 0 find a current folder from the start.
  c->current_folder_ = folder;
  // Runs before the writer thread exists, while this thread is still the only user of `db`.
  if (c->replaced()) c->carried_ = rescue::carry_over(c->aside_, db, folder);
  c->writer_db_ = db;
  c->load_folders(db);
  // Started last, as the loop uses writer_db_. The raw pointer stays good when `c` is returned:
  // moving a unique_ptr does not move the object.
  c->writer_ = std::thread([p = c.get()] { p->writer_loop(); });
  return c;
}

// Setting stop_ does not drop queued writes: the loop returns only when it finds the queue empty,
// so join() waits for them to run. The pool is closed without its lock, so no other thread may
// still be inside a method.
Catalogue::~Catalogue() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  for (sqlite3* db : readers_) close_db(db);
  close_db(writer_db_);
}

// Returns before the write has run; a caller that needs the result calls flush() afterwards.
// queued_ gives each write its number, counted from 1, which the loop and flush() compare with
// committed_.
void Catalogue::enqueue(Write w) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(std::move(w));
    ++queued_;
  }
  wake_.notify_one();
}

// Takes everything queued and commits it in one transaction: one fsync per
// batch instead of per file keeps 200 quick uploads from waiting on the disk.
void Catalogue::writer_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (stop_) return;
      continue;
    }
    // Swapping the queue out lets the batch run without the lock, so enqueue() is not held up by
    // the disk. Writes arriving meanwhile form the next batch.
    std::deque<Write> batch;
    batch.swap(queue_);
    // With committed_ at 10 a batch of three has the numbers 11, 12 and 13. If its second write
    // fails, failed becomes 11 + 2 - 1 = 12.
    const uint64_t first = committed_ + 1;
    lock.unlock();
    uint64_t failed = 0;
    // If no transaction can be begun, the writes are still tried, each statement then committing
    // on its own.
    bool in_tx = exec(writer_db_, "BEGIN IMMEDIATE") == 0;
    uint64_t n = 0;
    for (Write& w : batch) {
      ++n;
      // One failed write does not stop the batch: the others are still run and committed with it.
      if (w(writer_db_) != 0) failed = first + n - 1;
    }
    // A failed commit loses the whole batch, so the number of its last write is noted as failed.
    if (in_tx && exec(writer_db_, "COMMIT") != 0) {
      exec(writer_db_, "ROLLBACK");
      failed = first + n - 1;
    }
    lock.lock();
    // Failed writes are counted too; otherwise a flush() waiting for their numbers would never
    // wake.
    committed_ += batch.size();
    if (failed) failed_at_ = failed;
    done_.notify_all();
  }
}

// Waits for the writes queued up to this moment; later ones do not prolong the wait. The -1 comes
// from a failure recorded while it waits, which may be another thread's write. It must not be
// called from inside a queued write, as the writer thread would then wait for itself.
int Catalogue::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t target = queued_;
  const uint64_t failed_before = failed_at_;
  done_.wait(lock, [&] { return committed_ >= target; });
  return failed_at_ != failed_before ? -1 : 0;
}

int Catalogue::write_copy(const std::string& to) {
  // Uses a reader connection, because writer_db_ belongs to the writer thread alone.
  sqlite3* db = take_reader();
  if (db == nullptr) return -1;
  const int rc = rescue::copy_database(db, to);
  give_reader(db);
  return rc;
}

int Catalogue::write_copy() { return write_copy(catalogue_copy_path(path_)); }

void Catalogue::record_upload(const CatalogueRow& upload) {
  CatalogueRow row = upload;
  // The folder is settled now, not when the write runs: the current folder may have changed by
  // then, and the row would land in the wrong one. The other methods that queue a change to a
  // file's row do the same.
  row.key.folder = folder_of(row.key);
  enqueue([row](sqlite3* db) {
    // A new upload under a known key replaces what the row said and clears the damaged and removed
    // marks. The folder is the 16th column but parameter 14, because the two marks before it are
    // written as plain zeros.
    Statement st(db, "INSERT INTO files(" ROW_COLUMNS
                     ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,0,0,?14)"
                     " ON CONFLICT(folder, owner, access, album, name) DO UPDATE SET size=excluded.size,"
                     " mtime_ns=excluded.mtime_ns, inode=excluded.inode, md5=excluded.md5,"
                     " arrived_ms=excluded.arrived_ms, from_user=excluded.from_user,"
                     " from_address=excluded.from_address, duration=excluded.duration,"
                     " checked_ms=excluded.checked_ms, damaged_ms=0, removed_ms=0");
    st.key(1, row.key)
        .i64(5, row.facts.size)
        .i64(6, row.facts.mtime_ns)
        .i64(7, static_cast<int64_t>(row.facts.inode))
        .text(8, row.md5)
        .i64(9, row.arrived_ms)
        .text(10, row.from_user)
        .text(11, row.from_address)
        .i64(12, row.duration)
        .i64(13, row.checked_ms)
        .i64(14, row.key.folder);
    return st.run();
  });
}

void Catalogue::record_digest(const FileKey& file, const FileFacts& facts, const std::string& md5, int64_t duration,
                              int64_t checked_ms) {
  FileKey key = file;
  key.folder = folder_of(key);
  enqueue([=](sqlite3* db) {
    // On a known row the arrival time and sender are left as they were; only a new row gets 0 and
    // empty texts. For `duration`, 42 is stored as given. With a negative value the old playing
    // time stays if size and modification time are unchanged, and otherwise becomes -1.
    Statement st(db, "INSERT INTO files(" ROW_COLUMNS
                     ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,0,'','',?9,?10,0,0,?12)"
                     " ON CONFLICT(folder, owner, access, album, name) DO UPDATE SET size=excluded.size,"
                     " mtime_ns=excluded.mtime_ns, inode=excluded.inode, md5=excluded.md5,"
                     " duration=CASE WHEN ?11 >= 0 THEN ?11"
                     " WHEN files.size=excluded.size AND files.mtime_ns=excluded.mtime_ns THEN files.duration"
                     " ELSE -1 END,"
                     " checked_ms=excluded.checked_ms, damaged_ms=0, removed_ms=0");
    st.key(1, key)
        .i64(5, facts.size)
        .i64(6, facts.mtime_ns)
        .i64(7, static_cast<int64_t>(facts.inode))
        .text(8, md5)
        .i64(9, duration < 0 ? kUnknownDuration : duration)
        .i64(10, checked_ms)
        .i64(11, duration)
        .i64(12, key.folder);
    return st.run();
  });
}

// Changes a row but never makes one: for an unknown file the UPDATE matches nothing, which still
// counts as success. The same holds for mark_damaged and mark_removed.
void Catalogue::mark_checked(const FileKey& file, int64_t checked_ms) {
  FileKey key = file;
  key.folder = folder_of(key);
  enqueue([=](sqlite3* db) {
    Statement st(db,
                 "UPDATE files SET checked_ms=?5 WHERE folder=?6 AND owner=?1 AND access=?2 AND album=?3 AND name=?4");
    st.key(1, key).i64(5, checked_ms).i64(6, key.folder);
    return st.run();
  });
}

void Catalogue::mark_damaged(const FileKey& file, int64_t found_ms) {
  FileKey key = file;
  key.folder = folder_of(key);
  enqueue([=](sqlite3* db) {
    // Keeps the time the damage was first found: reports at 1000 and 2000 leave damaged_ms at 1000
    // and checked_ms at 2000. removed_ms goes back to 0, so a damaged file does not also count as
    // removed.
    Statement st(db,
                 "UPDATE files SET damaged_ms=CASE WHEN damaged_ms=0 THEN ?5 ELSE damaged_ms END, checked_ms=?5,"
                 " removed_ms=0 WHERE folder=?6 AND owner=?1 AND access=?2 AND album=?3 AND name=?4");
    st.key(1, key).i64(5, found_ms).i64(6, key.folder);
    return st.run();
  });
}

void Catalogue::mark_removed(const FileKey& file, int64_t found_ms) {
  FileKey key = file;
  key.folder = folder_of(key);
  enqueue([=](sqlite3* db) {
    // The condition removed_ms=0 keeps the time of the first finding; a second report matches no
    // row.
    Statement st(db,
                 "UPDATE files SET removed_ms=?5 WHERE folder=?6 AND owner=?1 AND access=?2 AND album=?3 AND name=?4"
                 " AND removed_ms=0");
    st.key(1, key).i64(5, found_ms).i64(6, key.folder);
    return st.run();
  });
}

// Deletes the row with its digest and history, where mark_removed keeps them and only sets a time.
void Catalogue::forget(const FileKey& file) {
  FileKey key = file;
  key.folder = folder_of(key);
  enqueue([=](sqlite3* db) {
    Statement st(db, "DELETE FROM files WHERE owner=?1 AND access=?2 AND album=?3 AND name=?4 AND folder=?5");
    st.key(1, key).i64(5, key.folder);
    return st.run();
  });
}

void Catalogue::add_backup(const BackupRecord& b) {
  enqueue([b](sqlite3* db) {
    Statement st(db,
                 "INSERT INTO backups(user, first_ms, last_ms, files, photos, videos, failed, bytes)"
                 " VALUES(?,?,?,?,?,?,?,?)");
    st.text(1, b.user)
        .i64(2, b.first_ms)
        .i64(3, b.last_ms)
        .i64(4, b.files)
        .i64(5, b.photos)
        .i64(6, b.videos)
        .i64(7, b.failed)
        .i64(8, b.bytes);
    return st.run();
  });
}

void Catalogue::add_check(const CheckRecord& c) {
  enqueue([c](sqlite3* db) {
    // due_before_ms is not named and so takes its default of 0; begin_check is the way to store
    // one.
    Statement st(db, "INSERT INTO checks(started_ms, ended_ms, files, damaged, removed) VALUES(?,?,?,?,?)");
    st.i64(1, c.started_ms).i64(2, c.ended_ms).i64(3, c.files).i64(4, c.damaged).i64(5, c.removed);
    return st.run();
  });
}

int64_t Catalogue::begin_check(const CheckRecord& c) {
  // Shared with the closure, so the number outlives whichever of the two ends first. It is set on
  // the writer thread and read here after flush() has waited for it.
  auto id = std::make_shared<int64_t>(0);
  enqueue([c, id](sqlite3* db) {
    Statement st(db,
                 "INSERT INTO checks(started_ms, ended_ms, files, damaged, removed, due_before_ms)"
                 " VALUES(?,0,?,?,?,?)");
    st.i64(1, c.started_ms).i64(2, c.files).i64(3, c.damaged).i64(4, c.removed).i64(5, c.due_before_ms);
    // The new id is taken within the same closure, before another insert on this connection can
    // replace it.
    if (st.run() != 0) return -1;
    *id = sqlite3_last_insert_rowid(db);
    return 0;
  });
  if (flush() != 0) return 0;
  return *id;
}

void Catalogue::update_check(const CheckRecord& c) {
  enqueue([c](sqlite3* db) {
    // The start and due_before_ms stay as begin_check stored them. Passing ended_ms 0 saves
    // progress and leaves the check open; any other value finishes it.
    Statement st(db, "UPDATE checks SET ended_ms=?2, files=?3, damaged=?4, removed=?5 WHERE id=?1");
    st.i64(1, c.id).i64(2, c.ended_ms).i64(3, c.files).i64(4, c.damaged).i64(5, c.removed);
    return st.run();
  });
}

sqlite3* Catalogue::take_reader() {
  {
    std::lock_guard<std::mutex> g(readers_mutex_);
    // The pool has no upper limit: when it is empty a new connection is opened, outside the lock,
    // and joins the pool when it is given back. So it grows to the highest number of queries that
    // ran at the same time.
    if (!readers_.empty()) {
      sqlite3* db = readers_.back();
      readers_.pop_back();
      return db;
    }
  }
  // Without SQLITE_OPEN_CREATE a catalogue file that has vanished gives null here instead of a new
  // empty database.
  return open_db(path_, SQLITE_OPEN_READWRITE);
}

// A statement must be finalized before its connection comes back, as another thread may take it at
// once. That is why the queries keep their Statement in an inner block that ends before this call.
void Catalogue::give_reader(sqlite3* db) {
  if (db == nullptr) return;
  std::lock_guard<std::mutex> g(readers_mutex_);
  readers_.push_back(db);
}

// False stands for an unknown file as well as for a failed query, and `row` is then left
// untouched.
bool Catalogue::find(const FileKey& key, CatalogueRow* row) {
  sqlite3* db = take_reader();
  if (db == nullptr) return false;
  bool found = false;
  {
    Statement st(
        db, "SELECT " ROW_COLUMNS " FROM files WHERE owner=?1 AND access=?2 AND album=?3 AND name=?4 AND folder=?5");
    st.key(1, key).i64(5, folder_of(key));
    if (st.step() == SQLITE_ROW) {
      *row = read_row(st);
      found = true;
    }
  }
  give_reader(db);
  return found;
}

// Appends to `rows` without clearing it. On an error in mid-query the rows read so far stay there
// and the result is -1.
int Catalogue::all_rows(std::vector<CatalogueRow>* rows, int64_t folder) {
  sqlite3* db = take_reader();
  if (db == nullptr) return -1;
  int rc = 0;
  {
    Statement st(db, "SELECT " ROW_COLUMNS
                     " FROM files WHERE ?1 = -1 OR folder = ?1 ORDER BY folder, owner, access, album, name");
    // A folder of 0 becomes the current one, while the value -1 switches the folder condition in
    // the SQL off.
    st.i64(1, folder == kEveryFolder || folder != 0 ? folder : current_folder_.load());
    int s;
    while ((s = st.step()) == SQLITE_ROW) rows->push_back(read_row(st));
    if (s != SQLITE_DONE) rc = -1;
  }
  give_reader(db);
  return rc;
}

int Catalogue::recent_backups(int per_user, std::vector<BackupRecord>* out) {
  sqlite3* db = take_reader();
  if (db == nullptr) return -1;
  int rc = 0;
  {
    // The newest `per_user` of each user: those with fewer than `per_user`
    // newer backups of the same user.
    Statement st(db,
                 "SELECT user, first_ms, last_ms, files, photos, videos, failed, bytes FROM backups b"
                 " WHERE (SELECT COUNT(*) FROM backups n WHERE n.user=b.user AND"
                 " (n.last_ms > b.last_ms OR (n.last_ms = b.last_ms AND n.id > b.id))) < ?1"
                 " ORDER BY user, last_ms DESC, id DESC");
    // With per_user 2 and backups 1, 2 and 3 of one user ending at 10, 20 and 20, the numbers of
    // newer ones are 2, 1 and 0, so 3 and 2 are returned. The id breaks the tie between equal
    // times.
    st.i64(1, per_user);
    int s;
    while ((s = st.step()) == SQLITE_ROW) {
      BackupRecord b;
      b.user = st.col_text(0);
      b.first_ms = st.col_i64(1);
      b.last_ms = st.col_i64(2);
      b.files = static_cast<int>(st.col_i64(3));
      b.photos = static_cast<int>(st.col_i64(4));
      b.videos = static_cast<int>(st.col_i64(5));
      b.failed = static_cast<int>(st.col_i64(6));
      b.bytes = st.col_i64(7);
      out->push_back(b);
    }
    if (s != SQLITE_DONE) rc = -1;
  }
  give_reader(db);
  return rc;
}

int Catalogue::rows_after_history(int64_t before_ms, std::vector<CatalogueRow>* rows) {
  sqlite3* db = take_reader();
  if (db == nullptr) return -1;
  int rc = 0;
  {
    // Finds uploads that no stored backup covers yet. If a user's last backup ended at 500 and
    // before_ms is 900, files that arrived after 500 and before 900 qualify; a user without
    // backups starts from 0. Rows known only from record_digest have arrived_ms 0 and are left
    // out.
    Statement st(db, "SELECT " ROW_COLUMNS
                     " FROM files f WHERE from_user != '' AND arrived_ms > 0 AND arrived_ms < ?1"
                     " AND arrived_ms > COALESCE((SELECT MAX(last_ms) FROM backups b WHERE b.user = f.from_user), 0)"
                     " ORDER BY from_user, arrived_ms, owner, access, album, name");
    st.i64(1, before_ms);
    int s;
    while ((s = st.step()) == SQLITE_ROW) rows->push_back(read_row(st));
    if (s != SQLITE_DONE) rc = -1;
  }
  give_reader(db);
  return rc;
}

namespace {

// `where` is one of the fixed conditions below, never outside text.
bool read_check(sqlite3* db, const char* where, CheckRecord* out) {
  // A condition cannot be bound as a parameter, so it is joined into the text. The highest id, not
  // the latest time, decides which matching check is returned.
  const std::string sql = std::string("SELECT id, started_ms, ended_ms, files, damaged, removed, due_before_ms") +
                          " FROM checks WHERE " + where + " ORDER BY id DESC LIMIT 1";
  Statement st(db, sql.c_str());
  if (st.step() != SQLITE_ROW) return false;
  out->id = st.col_i64(0);
  out->started_ms = st.col_i64(1);
  out->ended_ms = st.col_i64(2);
  out->files = static_cast<int>(st.col_i64(3));
  out->damaged = static_cast<int>(st.col_i64(4));
  out->removed = static_cast<int>(st.col_i64(5));
  out->due_before_ms = st.col_i64(6);
  return true;
}

}  // namespace

bool Catalogue::last_check(CheckRecord* out) {
  sqlite3* db = take_reader();
  if (db == nullptr) return false;
  // Skips a check that is still open even when it is the newest, so the result has final counts.
  const bool found = read_check(db, "ended_ms != 0", out);
  give_reader(db);
  return found;
}

bool Catalogue::open_check(CheckRecord* out) {
  sqlite3* db = take_reader();
  if (db == nullptr) return false;
  // The row that begin_check made and update_check has not yet given an end time.
  const bool found = read_check(db, "ended_ms = 0", out);
  give_reader(db);
  return found;
}

int64_t Catalogue::count_due(int64_t due_before_ms) {
  sqlite3* db = take_reader();
  if (db == nullptr) return -1;
  int64_t n = -1;
  {
    // Counts over all folders. A file never checked has checked_ms 0 and so is due for any
    // positive limit; one checked exactly at the limit is not.
    Statement st(db, "SELECT COUNT(*) FROM files WHERE removed_ms=0 AND checked_ms < ?1");
    st.i64(1, due_before_ms);
    if (st.step() == SQLITE_ROW) n = st.col_i64(0);
  }
  give_reader(db);
  return n;
}

int Catalogue::damaged_rows(std::vector<CatalogueRow>* rows, int64_t folder) {
  sqlite3* db = take_reader();
  if (db == nullptr) return -1;
  int rc = 0;
  {
    // The parentheses matter: AND binds tighter than OR, so without them each row of the folder
    // would match, damaged or not.
    Statement st(db, "SELECT " ROW_COLUMNS
                     " FROM files WHERE damaged_ms != 0 AND removed_ms = 0 AND (?1 = -1 OR folder = ?1)"
                     " ORDER BY folder, owner, access, album, name");
    st.i64(1, folder == kEveryFolder || folder != 0 ? folder : current_folder_.load());
    int s;
    while ((s = st.step()) == SQLITE_ROW) rows->push_back(read_row(st));
    if (s != SQLITE_DONE) rc = -1;
  }
  give_reader(db);
  return rc;
}

int64_t Catalogue::folder_of(const FileKey& key) const { return key.folder != 0 ? key.folder : current_folder_.load(); }

// Reads the table into a local map first and holds the lock only for the swap, so other threads
// see either the old set or the new one.
void Catalogue::load_folders(sqlite3* db) {
  std::map<int64_t, LibraryFolder> folders;
  {
    Statement st(db, "SELECT id, data_dir, added_ms FROM folders");
    while (st.step() == SQLITE_ROW) {
      LibraryFolder f{st.col_i64(0), st.col_text(1), st.col_i64(2)};
      folders[f.id] = f;
    }
  }
  std::lock_guard<std::mutex> g(folders_lock_);
  folders_.swap(folders);
}

std::string Catalogue::data_dir() const { return data_dir_of(current_folder_.load()); }

std::string Catalogue::data_dir_of(int64_t folder) const {
  if (folder == 0) folder = current_folder_.load();
  std::lock_guard<std::mutex> g(folders_lock_);
  auto it = folders_.find(folder);
  // Returns a copy, because the entry may be changed or erased once the lock is released. An
  // unknown folder gives an empty string.
  return it != folders_.end() ? it->second.data_dir : std::string();
}

std::string Catalogue::path_of(const FileKey& key) const {
  const std::string data = data_dir_of(key.folder);
  // Without this test a key of an unknown folder would give a path such as
  // "/ann/private/Trip/raw/a.jpg", starting at the root of the file system.
  return data.empty() ? std::string() : path_of_key(data, key);
}

// The list comes in the order of the folder ids, as the map is sorted by them.
std::vector<LibraryFolder> Catalogue::folders() const {
  std::vector<LibraryFolder> out;
  std::lock_guard<std::mutex> g(folders_lock_);
  for (const auto& f : folders_) out.push_back(f.second);
  return out;
}

// Compares the text exactly: "/srv/a" and "/srv/a/" are two different folders here. 0 means not
// registered.
int64_t Catalogue::folder_id(const std::string& data_dir) const {
  std::lock_guard<std::mutex> g(folders_lock_);
  for (const auto& f : folders_) {
    if (f.second.data_dir == data_dir) return f.first;
  }
  return 0;
}

// Registering a known folder again just returns its id. The insert goes through the writer thread,
// and the in-memory map is changed only after flush() has confirmed it.
int64_t Catalogue::add_folder(const std::string& data_dir) {
  auto id = std::make_shared<int64_t>(0);
  enqueue([data_dir, id](sqlite3* db) {
    *id = register_folder(db, data_dir);
    return *id != 0 ? 0 : -1;
  });
  if (flush() != 0 || *id == 0) return 0;
  {
    std::lock_guard<std::mutex> g(folders_lock_);
    // An entry already there is kept, along with the time it was first added.
    if (folders_.count(*id) == 0) folders_[*id] = LibraryFolder{*id, data_dir, base::clock::wall_ms()};
  }
  return *id;
}

int Catalogue::set_current_folder(const std::string& data_dir) {
  const int64_t id = add_folder(data_dir);
  if (id == 0) return -1;
  // Switched only once the folder has an id, so a failure leaves the old one current. Writes
  // queued earlier keep the folder they were queued with.
  current_folder_ = id;
  return 0;
}

int Catalogue::forget_folder(int64_t folder) {
  // The current folder cannot be dropped, as keys with folder 0 refer to it; 0 itself is refused
  // for the same reason.
  if (folder == 0 || folder == current_folder_.load()) return -1;
  enqueue([folder](sqlite3* db) {
    // The rows that refer to the folder go before the folder itself, and a failure on the way
    // returns before the folder row is touched.
    Statement rows(db, "DELETE FROM files WHERE folder=?1");
    rows.i64(1, folder);
    if (rows.run() != 0) return -1;
    Statement copies(db, "DELETE FROM copy_state WHERE folder=?1");
    copies.i64(1, folder);
    if (copies.run() != 0) return -1;
    Statement f(db, "DELETE FROM folders WHERE id=?1");
    f.i64(1, folder);
    return f.run();
  });
  if (flush() != 0) return -1;
  std::lock_guard<std::mutex> g(folders_lock_);
  folders_.erase(folder);
  return 0;
}

int Catalogue::set_folder_path(int64_t folder, const std::string& data_dir) {
  folder = folder != 0 ? folder : current_folder_.load();
  // Looked up before the write, while the map still shows which folder held the new path.
  int64_t replaced = folder_id(data_dir);
  enqueue([folder, data_dir](sqlite3* db) {
    // A folder that was registered under the new path already (and is empty
    // of rows, or its rows are the ones moving) gives its place up.
    Statement other_rows(db, "DELETE FROM files WHERE folder=(SELECT id FROM folders WHERE data_dir=?1 AND id!=?2)");
    other_rows.text(1, data_dir).i64(2, folder);
    if (other_rows.run() != 0) return -1;
    Statement other(db, "DELETE FROM folders WHERE data_dir=?1 AND id!=?2");
    other.text(1, data_dir).i64(2, folder);
    if (other.run() != 0) return -1;
    Statement st(db, "UPDATE folders SET data_dir=?1 WHERE id=?2");
    st.text(1, data_dir).i64(2, folder);
    return st.run();
  });
  if (flush() != 0) return -1;
  sqlite3* db = take_reader();
  if (db == nullptr) return -1;
  load_folders(db);
  give_reader(db);
  // If the folder that gave up its place was the current one, the renamed folder takes over. The
  // compare-and-exchange leaves the setting alone when it names any other folder.
  if (replaced != 0 && replaced != folder) current_folder_.compare_exchange_strong(replaced, folder);
  return 0;
}

void Catalogue::move_row(const FileKey& file, int64_t to_folder) {
  FileKey key = file;
  key.folder = folder_of(key);
  enqueue([key, to_folder](sqlite3* db) {
    // A row with the same names in the target folder is removed first, since the update would
    // otherwise break the primary key.
    Statement gone(db, "DELETE FROM files WHERE folder=?5 AND owner=?1 AND access=?2 AND album=?3 AND name=?4");
    gone.key(1, key).i64(5, to_folder);
    if (gone.run() != 0) return -1;
    Statement st(db, "UPDATE files SET folder=?5 WHERE folder=?6 AND owner=?1 AND access=?2 AND album=?3 AND name=?4");
    st.key(1, key).i64(5, to_folder).i64(6, key.folder);
    return st.run();
  });
}

void Catalogue::record_copy_sent(const FileKey& file, const std::string& dest_path, const std::string& md5,
                                 int64_t ms) {
  FileKey key = file;
  key.folder = folder_of(key);
  enqueue([=](sqlite3* db) {
    // A confirmation survives only if it still fits: with "aa" confirmed at the same dest_path,
    // sending "aa" again keeps it, while sending "bb" or using another path empties confirmed_md5.
    Statement st(db,
                 "INSERT INTO copy_state(folder, owner, access, album, name, dest_path, sent_md5, sent_ms)"
                 " VALUES(?5,?1,?2,?3,?4,?6,?7,?8) ON CONFLICT(folder, owner, access, album, name) DO UPDATE SET"
                 " confirmed_md5=CASE WHEN copy_state.dest_path=excluded.dest_path AND"
                 " copy_state.confirmed_md5=excluded.sent_md5 THEN copy_state.confirmed_md5 ELSE '' END,"
                 " dest_path=excluded.dest_path, sent_md5=excluded.sent_md5, sent_ms=excluded.sent_ms");
    st.key(1, key).i64(5, key.folder).text(6, dest_path).text(7, md5).i64(8, ms);
    return st.run();
  });
}

void Catalogue::record_copy_confirmed(const FileKey& file, const std::string& dest_path, const std::string& md5,
                                      int64_t ms) {
  FileKey key = file;
  key.folder = folder_of(key);
  enqueue([=](sqlite3* db) {
    // A confirmation clears an earlier difference but leaves the sent digest and time alone; a row
    // made here has an empty sent_md5.
    Statement st(db,
                 "INSERT INTO copy_state(folder, owner, access, album, name, dest_path, confirmed_md5, confirmed_ms)"
                 " VALUES(?5,?1,?2,?3,?4,?6,?7,?8) ON CONFLICT(folder, owner, access, album, name) DO UPDATE SET"
                 " dest_path=excluded.dest_path, confirmed_md5=excluded.confirmed_md5,"
                 " confirmed_ms=excluded.confirmed_ms, differs_ms=0");
    st.key(1, key).i64(5, key.folder).text(6, dest_path).text(7, md5).i64(8, ms);
    return st.run();
  });
}

void Catalogue::record_copy_differs(const FileKey& file, const std::string& dest_path, int64_t ms) {
  FileKey key = file;
  key.folder = folder_of(key);
  enqueue([=](sqlite3* db) {
    // The opposite of record_copy_confirmed: the confirmation is withdrawn and the time of the
    // difference noted, while what was sent stays on record.
    Statement st(db,
                 "INSERT INTO copy_state(folder, owner, access, album, name, dest_path, differs_ms)"
                 " VALUES(?5,?1,?2,?3,?4,?6,?7) ON CONFLICT(folder, owner, access, album, name) DO UPDATE SET"
                 " dest_path=excluded.dest_path, confirmed_md5='', confirmed_ms=0, differs_ms=excluded.differs_ms");
    st.key(1, key).i64(5, key.folder).text(6, dest_path).i64(7, ms);
    return st.run();
  });
}

namespace {

// The folder is the fifth column here, unlike in ROW_COLUMNS, where it is the last;
// read_copy_record relies on this order.
#define COPY_COLUMNS \
  "owner, access, album, name, folder, dest_path, sent_md5, sent_ms, confirmed_md5, confirmed_ms, differs_ms"

CopyRecord read_copy_record(Statement& st) {
  CopyRecord r;
  r.key = {st.col_text(0), st.col_text(1), st.col_text(2), st.col_text(3), st.col_i64(4)};
  r.dest_path = st.col_text(5);
  r.sent_md5 = st.col_text(6);
  r.sent_ms = st.col_i64(7);
  r.confirmed_md5 = st.col_text(8);
  r.confirmed_ms = st.col_i64(9);
  r.differs_ms = st.col_i64(10);
  return r;
}

}  // namespace

int Catalogue::copy_records(std::vector<CopyRecord>* out) {
  sqlite3* db = take_reader();
  if (db == nullptr) return -1;
  int rc = 0;
  {
    Statement st(db, "SELECT " COPY_COLUMNS " FROM copy_state ORDER BY folder, owner, access, album, name");
    int s;
    while ((s = st.step()) == SQLITE_ROW) out->push_back(read_copy_record(st));
    if (s != SQLITE_DONE) rc = -1;
  }
  give_reader(db);
  return rc;
}

bool Catalogue::copy_record(const FileKey& key, CopyRecord* out) {
  sqlite3* db = take_reader();
  if (db == nullptr) return false;
  bool found = false;
  {
    Statement st(db, "SELECT " COPY_COLUMNS
                     " FROM copy_state WHERE owner=?1 AND access=?2 AND album=?3 AND name=?4 AND folder=?5");
    // The folder is resolved as in find(), so a key with folder 0 asks about the current one.
    st.key(1, key).i64(5, folder_of(key));
    if (st.step() == SQLITE_ROW) {
      *out = read_copy_record(st);
      found = true;
    }
  }
  give_reader(db);
  return found;
}

int Catalogue::reset_copy_state(const std::string& dest) {
  enqueue([dest](sqlite3* db) {
    // Clearing the records and resetting the run are one queued write, so they fall into the same
    // batch. The run row always has id 1, which is why OR REPLACE overwrites it.
    if (exec(db, "DELETE FROM copy_state") != 0) return -1;
    Statement st(db,
                 "INSERT OR REPLACE INTO copy_run(id, dest, last_copy_ms, copy_ok, last_verify_ms, verified,"
                 " unverified, failure, problem) VALUES(1, ?1, 0, 0, 0, 0, 0, 0, '')");
    st.text(1, dest);
    return st.run();
  });
  return flush();
}

bool Catalogue::copy_run(CopyRunState* out) {
  sqlite3* db = take_reader();
  if (db == nullptr) return false;
  bool found = false;
  {
    Statement st(
        db,
        "SELECT dest, last_copy_ms, copy_ok, last_verify_ms, verified, unverified, failure, problem FROM copy_run"
        " WHERE id=1");
    // There is no row until reset_copy_state or set_copy_run has written one; the result is then
    // false and `out` stays as it was.
    if (st.step() == SQLITE_ROW) {
      out->dest = st.col_text(0);
      out->last_copy_ms = st.col_i64(1);
      out->copy_ok = st.col_i64(2) != 0;
      out->last_verify_ms = st.col_i64(3);
      out->verified = st.col_i64(4) != 0;
      out->unverified = st.col_i64(5);
      out->failure = static_cast<int>(st.col_i64(6));
      out->problem = st.col_text(7);
      found = true;
    }
  }
  give_reader(db);
  return found;
}

int Catalogue::set_copy_run(const CopyRunState& c) {
  enqueue([c](sqlite3* db) {
    // Replaces the whole row, so the caller must fill in each field, not just the ones that
    // changed.
    Statement st(db,
                 "INSERT OR REPLACE INTO copy_run(id, dest, last_copy_ms, copy_ok, last_verify_ms, verified,"
                 " unverified, failure, problem) VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.text(1, c.dest)
        .i64(2, c.last_copy_ms)
        .i64(3, c.copy_ok ? 1 : 0)
        .i64(4, c.last_verify_ms)
        .i64(5, c.verified ? 1 : 0)
        .i64(6, c.unverified)
        .i64(7, c.failure)
        .text(8, c.problem);
    return st.run();
  });
  return flush();
}

// An empty string means either that no id is stored or that the catalogue could not be read.
std::string Catalogue::library_id() {
  sqlite3* db = take_reader();
  if (db == nullptr) return {};
  std::string id;
  {
    Statement st(db, "SELECT value FROM meta WHERE key=?");
    st.text(1, kLibraryIdKey);
    if (st.step() == SQLITE_ROW) id = st.col_text(0);
  }
  give_reader(db);
  return id;
}

int Catalogue::set_library_id(const std::string& id) {
  enqueue([id](sqlite3* db) {
    Statement st(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?,?)");
    st.text(1, kLibraryIdKey).text(2, id);
    return st.run();
  });
  return flush();
}

bool catalogue_knows_files(const std::string& path) {
  if (!exists(path)) return false;
  // Uses a read-only connection of its own, so that merely asking neither creates nor upgrades a
  // catalogue.
  sqlite3* db = open_db(path, SQLITE_OPEN_READONLY);
  if (db == nullptr) return false;
  bool known = false;
  {
    // LIMIT 1 stops at the first row, so a large catalogue costs no more than a small one. A file
    // without a files table fails to prepare and counts as knowing none.
    Statement st(db, "SELECT 1 FROM files LIMIT 1");
    known = st.ok() && st.step() == SQLITE_ROW;
  }
  close_db(db);
  return known;
}

// The copy counts as well, because open() can bring the catalogue back from it.
bool catalogue_file_there(const std::string& path) { return exists(path) || exists(catalogue_copy_path(path)); }

std::string catalogue_file_name(const std::string& root) {
  base::md5::Context ctx;
  base::md5::init(&ctx);
  base::md5::update(&ctx, root.data(), root.size());
  unsigned char digest[16];
  base::md5::finish(&ctx, digest);
  // The 16 digest bytes become 32 hex digits and a null. The first 16 digits are used, so the same
  // root text always gives the same name, and a root written differently gives another.
  char hex[33];
  base::md5::to_hex(digest, hex);
  return "catalogue-" + std::string(hex, 16) + ".sqlite";
}

std::string catalogue_copy_path(const std::string& path) { return path + ".copy"; }

bool key_of_path(const std::string& data_dir, const std::string& path, FileKey* key) {
  // The slash after data_dir is tested too, so that with "/data" a path in "/data2" is not taken
  // for one of its files.
  if (data_dir.empty() || path.size() <= data_dir.size() + 1 || path.compare(0, data_dir.size(), data_dir) != 0 ||
      path[data_dir.size()] != '/') {
    return false;
  }
  std::vector<std::string> parts;
  size_t at = data_dir.size() + 1;
  for (;;) {
    size_t slash = path.find('/', at);
    parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  // "ann/private/Trip/raw/a.jpg" splits into five parts and is accepted; a file under thumb, or
  // one lying deeper or higher, is not a stored original. A doubled slash gives an empty part,
  // which the loop below refuses.
  if (parts.size() != 5 || parts[3] != "raw" || (parts[1] != "private" && parts[1] != "public")) return false;
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == "..") return false;
  }
  *key = {parts[0], parts[1], parts[2], parts[4]};
  return true;
}

// The reverse of key_of_path. The parts are joined unchecked, so the key must already hold valid
// names.
std::string path_of_key(const std::string& data_dir, const FileKey& key) {
  return data_dir + "/" + key.owner + "/" + key.access + "/" + key.album + "/raw/" + key.name;
}

}  // namespace tavri::store
