/*
 * Copies, restores and salvages SQLite catalogue files. copy_database and put_back_copy share one
 * path: make_temp creates a file beside the target, the content is written into it, and settle
 * syncs and renames it, so the target's name never shows a half-written file. carry_over opens the
 * broken file and makes one pass per table inside a single transaction on the new one; each pass
 * gives scan_both_ways its queries and a callback that checks a row, remembers its key and writes
 * it. Db and Stmt release their handles on leaving scope and turn a failed open or prepare into a
 * null handle.
 */
#include "store/catalogue_rescue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "base/fs.h"
#include "base/log.h"

namespace tavri::store::rescue {

namespace {

// Owns one connection; get() is null when the file could not be opened. SQLITE_OPEN_NOMUTEX leaves
// out SQLite's own locking of the connection, so two threads must not use it at once.
class Db {
 public:
  Db(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      // sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has to be
      // closed.
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
    if (db_ != nullptr) sqlite3_busy_timeout(db_, 10000);
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Owns one prepared statement. When the SQL does not compile, the handle stays null, binding does
// nothing and step() gives SQLITE_ERROR, so a caller that looks for SQLITE_ROW or SQLITE_DONE
// needs no check of its own. ok() also serves to probe whether a column exists.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  Stmt& text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may change or go away before
    // step().
    if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& i64(int i, int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

int exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
}

// A value read from a damaged page: the column must have the expected type.
bool int_at(sqlite3_stmt* st, int i, int64_t* out) {
  if (sqlite3_column_type(st, i) != SQLITE_INTEGER) return false;
  *out = sqlite3_column_int64(st, i);
  return true;
}

bool text_at(sqlite3_stmt* st, int i, std::string* out) {
  if (sqlite3_column_type(st, i) != SQLITE_TEXT) return false;
  // The text is fetched before its length, so that sqlite3_column_bytes counts the bytes of this
  // same UTF-8 form. Passing the length keeps a zero byte inside the value from cutting it short.
  const unsigned char* p = sqlite3_column_text(st, i);
  if (p == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)));
  return true;
}

// Takes lower-case digits only; a digest with upper-case ones makes read_file_row reject the whole
// row.
bool is_md5(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads a table of the broken file in key order (`ascending`) and, when a
// read fails on the way, from its end back to the last key read
// (`descending_after`, whose bound `bind_after` sets; `descending` when
// nothing was read). `row` takes each row and remembers its key.
void scan_both_ways(sqlite3* db, const char* ascending, const char* descending, const char* descending_after,
                    const std::function<void(sqlite3_stmt*)>& bind_after,
                    const std::function<void(sqlite3_stmt*)>& row) {
  // Set by a row that was read, even one that the callback rejected. If the callback accepted
  // none, the remembered key still has its start value, which lies below the acceptable keys, so
  // the bounded query can still reach them.
  bool any = false;
  {
    Stmt st(db, ascending);
    if (!st.ok()) return;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      row(st.get());
      any = true;
    }
    if (rc == SQLITE_DONE) return;
  }
  // With ids 1 to 100 and an unreadable stretch from 40 to 60, the first pass gives 1 to 39 and
  // fails; this one gives 100 down to 61 and stops at the next failure. The bound id > 39 keeps
  // rows from being handed over twice if this pass gets through.
  Stmt back(db, any ? descending_after : descending);
  if (!back.ok()) return;
  if (any) bind_after(back.get());
  while (back.step() == SQLITE_ROW) row(back.get());
}

// One row of the broken file's files table. Its folder has two meanings in turn: read_file_row
// stores the id as the broken file has it, and carry_files replaces that with the id in the new
// file before carry_row sees it.
struct BrokenRow {
  std::string owner, access, album, name, md5, from_user, from_address;
  int64_t size = 0, mtime_ns = 0, inode = 0, arrived_ms = 0, duration = 0, checked_ms = 0, damaged_ms = 0,
          removed_ms = 0;
  int64_t folder = 0;  // the folder id in `into`
};

bool read_file_row(sqlite3_stmt* st, BrokenRow* r) {
  // The positions follow FILE_COLUMNS, with folder last at 15. One value of the wrong type rejects
  // the row, because a damaged page can return anything.
  if (!text_at(st, 0, &r->owner) || !text_at(st, 1, &r->access) || !text_at(st, 2, &r->album) ||
      !text_at(st, 3, &r->name) || !int_at(st, 4, &r->size) || !int_at(st, 5, &r->mtime_ns) ||
      !int_at(st, 6, &r->inode) || !text_at(st, 7, &r->md5) || !int_at(st, 8, &r->arrived_ms) ||
      !text_at(st, 9, &r->from_user) || !text_at(st, 10, &r->from_address) || !int_at(st, 11, &r->duration) ||
      !int_at(st, 12, &r->checked_ms) || !int_at(st, 13, &r->damaged_ms) || !int_at(st, 14, &r->removed_ms) ||
      !int_at(st, 15, &r->folder)) {
    return false;
  }
  // Of the right type is not enough: the key parts must be filled, the digest well formed, and the
  // size and times not negative. mtime_ns, inode and duration may be any integer.
  return !r->owner.empty() && !r->album.empty() && !r->name.empty() &&
         (r->access == "private" || r->access == "public") && is_md5(r->md5) && r->size >= 0 && r->checked_ms >= 0 &&
         r->damaged_ms >= 0 && r->removed_ms >= 0 && r->arrived_ms >= 0;
}

// This order is relied on by position in two places: read_file_row reads these as columns 0 to 14,
// and put_whole_row binds them as parameters 1 to 15, each with folder after them. A new column
// has to be added in all three.
#define FILE_COLUMNS                                                                                       \
  "owner, access, album, name, size, mtime_ns, inode, md5, arrived_ms, from_user, from_address, duration," \
  " checked_ms, damaged_ms, removed_ms"
#define FILE_KEY_ORDER " ORDER BY owner, access, album, name"
// DESC is repeated for each column, since a single one at the end would turn round the order of
// name alone.
#define FILE_KEY_DESC " ORDER BY owner DESC, access DESC, album DESC, name DESC"

void put_whole_row(sqlite3* into, const BrokenRow& r) {
  Stmt st(into, "INSERT OR REPLACE INTO files(" FILE_COLUMNS ", folder) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  st.text(1, r.owner).text(2, r.access).text(3, r.album).text(4, r.name);
  st.i64(5, r.size).i64(6, r.mtime_ns).i64(7, r.inode).text(8, r.md5).i64(9, r.arrived_ms);
  st.text(10, r.from_user).text(11, r.from_address).i64(12, r.duration).i64(13, r.checked_ms);
  st.i64(14, r.damaged_ms).i64(15, r.removed_ms).i64(16, r.folder);
  st.step();
}

// Merges one checked row into the new file. A missing row is taken whole; where a row exists, the
// broken one matters only if it carries a damage mark, and then it either replaces the row or
// lends it the mark.
void carry_row(sqlite3* into, const BrokenRow& r, CarryOver* out) {
  Stmt find(into,
            "SELECT size, mtime_ns, checked_ms, damaged_ms FROM files"
            " WHERE owner=?1 AND access=?2 AND album=?3 AND name=?4 AND folder=?5");
  find.text(1, r.owner).text(2, r.access).text(3, r.album).text(4, r.name).i64(5, r.folder);
  if (find.step() != SQLITE_ROW) {
    put_whole_row(into, r);
    ++out->rows;
    return;
  }
  const int64_t size = sqlite3_column_int64(find.get(), 0);
  const int64_t mtime_ns = sqlite3_column_int64(find.get(), 1);
  const int64_t checked_ms = sqlite3_column_int64(find.get(), 2);
  const int64_t damaged_ms = sqlite3_column_int64(find.get(), 3);
  // A row the broken file holds as undamaged or as removed adds nothing to one the new file
  // already has.
  if (r.damaged_ms == 0 || r.removed_ms != 0) return;
  // The broken row wins when its check is at least as recent. With size 100 checked at 50 against
  // size 120 checked at 40, the damaged row of size 100 replaces the other; a tie in check time
  // goes to the broken row too.
  if ((size != r.size || mtime_ns != r.mtime_ns) && r.checked_ms >= checked_ms) {
    put_whole_row(into, r);
    ++out->damage_marks;
    return;
  }
  // A mark already in the new file is kept, with its own time.
  if (damaged_ms != 0) return;
  Stmt mark(into, "UPDATE files SET damaged_ms=?5 WHERE owner=?1 AND access=?2 AND album=?3 AND name=?4 AND folder=?6");
  mark.text(1, r.owner).text(2, r.access).text(3, r.album).text(4, r.name).i64(5, r.damaged_ms).i64(6, r.folder);
  if (mark.step() == SQLITE_DONE && sqlite3_changes(into) == 1) ++out->damage_marks;
}

// The folder of `into` that the broken file's folder `folder` stands for:
// the one of the same data folder (registered when `into` lacks it), or
// `current` when the broken file does not tell (an older file without
// folders, or an unreadable folders table).
int64_t folder_in(sqlite3* from, sqlite3* into, int64_t folder, int64_t current, std::map<int64_t, int64_t>* known) {
  // The answer is remembered per broken folder id, the fallback to current included, so the
  // lookups below run once per folder and not once per row.
  auto it = known->find(folder);
  if (it != known->end()) return it->second;
  int64_t id = current;
  std::string data_dir;
  Stmt broken(from, "SELECT data_dir FROM folders WHERE id=?1");
  broken.i64(1, folder);
  if (broken.step() == SQLITE_ROW && text_at(broken.get(), 0, &data_dir) && !data_dir.empty()) {
    // OR IGNORE leaves a folder that is already registered alone, so the SELECT that follows finds
    // its id in either case.
    Stmt add(into, "INSERT OR IGNORE INTO folders(data_dir, added_ms) VALUES(?1, 0)");
    add.text(1, data_dir).step();
    Stmt find(into, "SELECT id FROM folders WHERE data_dir=?1");
    find.text(1, data_dir);
    if (find.step() == SQLITE_ROW) id = sqlite3_column_int64(find.get(), 0);
  }
  (*known)[folder] = id;
  return id;
}

void carry_files(sqlite3* from, sqlite3* into, int64_t current_folder, CarryOver* out) {
  BrokenRow last;
  // A file of an older version has no folder column: its rows are the
  // current folder's.
  const bool has_folder = Stmt(from, "SELECT folder FROM files LIMIT 0").ok();
  // The literal 0 keeps column 15 present and an integer, so read_file_row can handle files with
  // and without folders alike. The callback then uses current_folder in place of that 0.
  const std::string select = std::string("SELECT " FILE_COLUMNS) + (has_folder ? ", folder" : ", 0") + " FROM files";
  const std::string ascending = select + FILE_KEY_ORDER;
  const std::string descending = select + FILE_KEY_DESC;
  // The row values are compared column by column from the left, as in FILE_KEY_ORDER: after owner
  // ann, access private, any row of ann with access public comes later, whatever its album and
  // name. The two orders must stay the same, or the passes would overlap or leave rows out.
  const std::string after = select + " WHERE (owner, access, album, name) > (?1, ?2, ?3, ?4)" FILE_KEY_DESC;
  std::map<int64_t, int64_t> folders;
  scan_both_ways(
      from, ascending.c_str(), descending.c_str(), after.c_str(),
      [&](sqlite3_stmt* st) {
        sqlite3_bind_text(st, 1, last.owner.data(), static_cast<int>(last.owner.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, last.access.data(), static_cast<int>(last.access.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, last.album.data(), static_cast<int>(last.album.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, last.name.data(), static_cast<int>(last.name.size()), SQLITE_TRANSIENT);
      },
      [&](sqlite3_stmt* st) {
        BrokenRow r;
        if (!read_file_row(st, &r)) return;
        // Remembered only once the row has passed its checks, so a garbled key never becomes the
        // bound of the backward pass.
        last = r;
        r.folder = has_folder ? folder_in(from, into, r.folder, current_folder, &folders) : current_folder;
        carry_row(into, r, out);
      });
}

void carry_backups(sqlite3* from, sqlite3* into, CarryOver* out) {
  int64_t last_id = 0;
  scan_both_ways(
      from, "SELECT id, user, first_ms, last_ms, files, photos, videos, failed, bytes FROM backups ORDER BY id",
      "SELECT id, user, first_ms, last_ms, files, photos, videos, failed, bytes FROM backups ORDER BY id DESC",
      "SELECT id, user, first_ms, last_ms, files, photos, videos, failed, bytes FROM backups WHERE id > ?1"
      " ORDER BY id DESC",
      [&](sqlite3_stmt* st) { sqlite3_bind_int64(st, 1, last_id); },
      [&](sqlite3_stmt* st) {
        int64_t id = 0;
        std::string user;
        int64_t v[7];
        if (!int_at(st, 0, &id) || !text_at(st, 1, &user) || user.empty()) return;
        // The seven numbers from first_ms to bytes; one that is negative or not an integer rejects
        // the backup.
        for (int i = 0; i < 7; ++i) {
          if (!int_at(st, 2 + i, &v[i]) || v[i] < 0) return;
        }
        last_id = id;
        // The history has no key shared by both files, so a backup counts as present only when the
        // user and all seven numbers agree. The id is not carried over; the new file assigns its
        // own.
        Stmt add(into,
                 "INSERT INTO backups(user, first_ms, last_ms, files, photos, videos, failed, bytes)"
                 " SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 WHERE NOT EXISTS(SELECT 1 FROM backups WHERE user=?1"
                 " AND first_ms=?2 AND last_ms=?3 AND files=?4 AND photos=?5 AND videos=?6 AND failed=?7"
                 " AND bytes=?8)");
        add.text(1, user);
        for (int i = 0; i < 7; ++i) add.i64(2 + i, v[i]);
        // The statement also ends with SQLITE_DONE when NOT EXISTS held the row back, so only the
        // change count tells whether a backup was added.
        if (add.step() == SQLITE_DONE && sqlite3_changes(into) == 1) ++out->backups;
      });
}

void carry_checks(sqlite3* from, sqlite3* into, CarryOver* out) {
  int64_t last_id = 0;
  // A file of the first version has no due_before_ms: its checks were whole ones (0).
  const bool has_due = Stmt(from, "SELECT due_before_ms FROM checks LIMIT 0").ok();
  const std::string cols = std::string("SELECT id, started_ms, ended_ms, files, damaged, removed, ") +
                           (has_due ? "due_before_ms" : "0") + " FROM checks";
  const std::string first = cols + " ORDER BY id";
  const std::string backward = cols + " ORDER BY id DESC";
  const std::string backward_after = cols + " WHERE id > ?1 ORDER BY id DESC";
  scan_both_ways(
      from, first.c_str(), backward.c_str(), backward_after.c_str(),
      [&](sqlite3_stmt* st) { sqlite3_bind_int64(st, 1, last_id); },
      [&](sqlite3_stmt* st) {
        int64_t v[7];
        for (int i = 0; i < 7; ++i) {
          if (!int_at(st, i, &v[i]) || v[i] < 0) return;
        }
        last_id = v[0];
        // A check is recognised by its start and its due_before_ms. If the new file has one
        // started at 1000 with ended_ms 0 and the broken file has it ended at 5000, the end and
        // the counts are filled in here. A check that has not ended in the broken file changes
        // nothing, because of ?2 != 0.
        Stmt end(into,
                 "UPDATE checks SET ended_ms=?2, files=?3, damaged=?4, removed=?5"
                 " WHERE started_ms=?1 AND due_before_ms=?6 AND ended_ms=0 AND ?2 != 0");
        end.i64(1, v[1]).i64(2, v[2]).i64(3, v[3]).i64(4, v[4]).i64(5, v[5]).i64(6, v[6]);
        if (end.step() == SQLITE_DONE && sqlite3_changes(into) > 0) {
          ++out->checks;
          return;
        }
        // Reached when there was nothing to end. A check with the same start and due_before_ms is
        // then left as the new file has it, even if its counts differ.
        Stmt add(into,
                 "INSERT INTO checks(started_ms, ended_ms, files, damaged, removed, due_before_ms)"
                 " SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE NOT EXISTS(SELECT 1 FROM checks WHERE started_ms=?1"
                 " AND due_before_ms=?6)");
        add.i64(1, v[1]).i64(2, v[2]).i64(3, v[3]).i64(4, v[4]).i64(5, v[5]).i64(6, v[6]);
        if (add.step() == SQLITE_DONE && sqlite3_changes(into) == 1) ++out->checks;
      });
}

// The whole content of the regular file `path` to the descriptor `fd`.
int copy_bytes(const std::string& path, int fd) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return -1;
  std::vector<char> buf(1 << 16);
  int rc = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    if (base::fs::write_all(fd, buf.data(), static_cast<size_t>(n)) != 0) {
      rc = -1;
      break;
    }
  }
  ::close(in);
  return rc;
}

void remove_temp(const std::string& tmp) {
  // SQLite may have put its own files beside the temporary; the empty suffix is the temporary
  // itself. Names that do not exist are simply passed over.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((tmp + suffix).c_str());
}

// Makes `tmp` durable and renames it to `to`. 0 or -1 (the temporary removed).
int settle(const std::string& tmp, const std::string& to) {
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  // The content must reach the disk before the rename, or a power loss could leave the final name
  // on a file with missing data. Syncing the folder afterwards makes the new name itself last.
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || ::rename(tmp.c_str(), to.c_str()) != 0) {
    remove_temp(tmp);
    return -1;
  }
  base::fs::fsync_folder(base::fs::parent_of(to));
  return 0;
}

// A new empty file beside `to`; its name, or empty.
std::string make_temp(const std::string& to) {
  // mkostemp writes the chosen letters over the XXXXXX in place, so tmpl becomes the real name.
  // Being in the same folder as the target, the file can be renamed onto it without crossing file
  // systems.
  std::string tmpl = to + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::string();
  ::close(fd);
  return tmpl;
}

// "file:<path>?immutable=1", the path's reserved characters escaped.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    // A plain % would be decoded by SQLite, ? would begin the parameters and # the fragment:
    // /a/b?c becomes file:/a/b%3Fc?immutable=1. The unsigned type keeps bytes of 0x80 and above
    // out of the < 0x20 test.
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

int copy_database(sqlite3* from, const std::string& to) {
  const std::string tmp = make_temp(to);
  if (tmp.empty()) {
    LOG_ERROR("catalogue copy: cannot make a file beside %s: %s", to.c_str(), std::strerror(errno));
    return -1;
  }
  bool done = false;
  {
    // No SQLITE_OPEN_CREATE is needed: make_temp left an empty file, which SQLite takes as an
    // empty database. The scope closes this connection before settle syncs and renames the file.
    Db dest(tmp, SQLITE_OPEN_READWRITE);
    if (dest.get() != nullptr) {
      sqlite3_backup* b = sqlite3_backup_init(dest.get(), "main", from, "main");
      if (b != nullptr) {
        const int rc = sqlite3_backup_step(b, -1);
        // sqlite3_backup_finish comes first in the condition because it must run whatever the step
        // returned: it releases the backup. The copy counts only when the step also reported that
        // it reached the last page.
        done = sqlite3_backup_finish(b) == SQLITE_OK && rc == SQLITE_DONE;
      }
      if (!done) LOG_ERROR("catalogue copy: %s", sqlite3_errmsg(dest.get()));
      // The copy is one file that needs no -wal beside it.
      done = done && exec(dest.get(), "PRAGMA journal_mode=DELETE") == 0;
    }
  }
  if (!done || settle(tmp, to) != 0) {
    remove_temp(tmp);
    LOG_ERROR("catalogue copy: %s could not be written", to.c_str());
    return -1;
  }
  return 0;
}

int put_back_copy(const std::string& copy, const std::string& path) {
  // An existing path is refused, so a broken catalogue has to be moved away before its copy can
  // take the name.
  if (::access(copy.c_str(), F_OK) != 0 || ::access(path.c_str(), F_OK) == 0) return -1;
  {
    Db db(copy, SQLITE_OPEN_READONLY);
    Stmt st(db.get(), "PRAGMA quick_check");
    // The text belongs to the statement and is compared while st is alive. A copy that cannot be
    // opened or queried gives null here and is treated like one that fails the check.
    const unsigned char* answer = st.step() == SQLITE_ROW ? sqlite3_column_text(st.get(), 0) : nullptr;
    if (answer == nullptr || std::strcmp(reinterpret_cast<const char*>(answer), "ok") != 0) {
      base::log::warning("catalogue copy %s is unusable too", copy.c_str());
      return -1;
    }
  }
  const std::string tmp = make_temp(path);
  if (tmp.empty()) return -1;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && copy_bytes(copy, fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!written) {
    remove_temp(tmp);
    return -1;
  }
  return settle(tmp, path);
}

CarryOver carry_over(const std::string& broken, sqlite3* into, int64_t current_folder) {
  CarryOver out;
  // Without a WAL beside it the file is read as it lies, and nothing is made
  // beside it (a read of a WAL-mode file would make a -wal and a -shm).
  const bool has_wal = ::access((broken + "-wal").c_str(), F_OK) == 0;
  // A WAL can hold committed pages that the main file lacks, so with one present the file is
  // opened the normal way and SQLite reads both. The immutable form skips locking and would ignore
  // the WAL.
  Db from(has_wal ? broken : immutable_uri(broken), SQLITE_OPEN_READONLY | (has_wal ? 0 : SQLITE_OPEN_URI));
  if (from.get() == nullptr) return out;
  // Takes the write lock at once, so a lock held elsewhere shows up here and not halfway through
  // the rows.
  if (exec(into, "BEGIN IMMEDIATE") != 0) return out;
  // A table that cannot be queried ends only its own pass, and the next ones still run.
  carry_files(from.get(), into, current_folder, &out);
  carry_backups(from.get(), into, &out);
  carry_checks(from.get(), into, &out);
  if (exec(into, "COMMIT") != 0) {
    // Nothing was kept, so the transaction is closed and the counts gathered so far are dropped
    // for zeros.
    exec(into, "ROLLBACK");
    return CarryOver();
  }
  return out;
}

}  // namespace tavri::store::rescue
