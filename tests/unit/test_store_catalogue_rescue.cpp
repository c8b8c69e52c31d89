// The catalogue's copy and a broken catalogue's replacement
// (store/catalogue_rescue.h through Catalogue::open and write_copy): a
// catalogue garbled while the program was stopped comes back from its copy,
// is brought up to date by the reconciliation, keeps its known damage, and
// takes over what can still be read of the broken file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/md5.h"
#include "media/media_tools.h"
#include "store/catalogue.h"
#include "store/catalogue_check.h"
#include "tests/support/temp_dir.h"

using namespace tavri::store;

namespace {

std::string md5_of(const std::string& bytes) {
  tavri::base::md5::Context c;
  tavri::base::md5::init(&c);
  tavri::base::md5::update(&c, bytes.data(), bytes.size());
  unsigned char d[16];
  tavri::base::md5::finish(&c, d);
  char hex[33];
  tavri::base::md5::to_hex(d, hex);
  return hex;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) ^ (i >> 9));
  return s;
}

FileFacts facts_of_path(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return facts_of(st);
}

// Cuts `path` to `size` bytes, its modification time kept.
void cut_keeping_time(const std::string& path, off_t size) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(truncate(path.c_str(), size), 0);
  struct timespec t[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Overwrites bytes in the middle of `path`, size and time kept.
void rot_keeping_time(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "XYZ", 3, st.st_size / 2), 3);
  close(fd);
  struct timespec t[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

void overwrite(const std::string& path, off_t at, size_t n, int seed) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk = pattern(n, seed);
  ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), at), static_cast<ssize_t>(junk.size()));
  close(fd);
}

// The first page of table `name` of the SQLite file `path`; 0 when unknown.
int root_page_of(const std::string& path, const char* name) {
  sqlite3* db = nullptr;
  int page = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name=?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) page = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return page;
}

// The one number `sql` answers on the SQLite file `path`; -1 when it fails.
int count_of(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

constexpr int kPage = 4096;  // SQLite's default page size, which the catalogue keeps

enum class Harm { kGarbledHeader, kTruncated, kGarbageInFiles, kGarbageInBackups, kDeleted };

struct Case {
  const char* what;
  Harm harm;
  bool copy;
  Catalogue::Opened opened;
  size_t backups;                     // in the history after the open
  size_t checks;                      // ended checks after the open
  std::set<std::string> rows;         // rows right after the open
  std::set<std::string> damaged;      // rows marked damaged right after the open
  std::set<std::string> check_finds;  // what the check after the reconciliation names damaged
  bool c_arrival_kept;                // c.jpg's row still says who sent it
};

class CatalogueRescueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    data_ = tmp_.path + "/kelpbox_data";
    db_ = tmp_.path + "/catalogue-test.sqlite";
    make_dirs(data_);
  }
  FileKey key(const std::string& name) { return {"u", "private", "A", name}; }
  std::string path(const std::string& name) { return path_of_key(data_, key(name)); }
  void upload(Catalogue& cat, const std::string& name, int seed) {
    const std::string bytes = pattern(5000 + seed * 10, seed);
    ASSERT_TRUE(write_file(path(name), bytes));
    CatalogueRow row;
    row.key = key(name);
    row.facts = facts_of_path(path(name));
    row.md5 = md5_of(bytes);
    row.arrived_ms = 1700000000000LL + seed;
    row.from_user = "phone";
    row.checked_ms = 1700000000000LL + seed;
    cat.record_upload(row);
  }
  void add_backups(Catalogue& cat, int from, int to) {
    for (int i = from; i < to; ++i) {
      BackupRecord b;
      b.user = "phone";
      b.first_ms = 1700000000000LL + i * 1000;
      b.last_ms = b.first_ms + 500;
      b.files = i + 1;
      b.photos = i + 1;
      b.bytes = 5000 * (i + 1);
      cat.add_backup(b);
    }
  }
  void add_check(Catalogue& cat, int i) {
    CheckRecord c;
    c.started_ms = 1700000100000LL + i * 1000;
    c.ended_ms = c.started_ms + 10;
    c.files = 6;
    cat.add_check(c);
  }

  // A library with a copy of its catalogue and some history since: a.jpg
  // whole; b.jpg cut short and known damaged before the copy; after the
  // copy c.jpg arrives, d.jpg is found damaged (other bytes), a fifth
  // backup and a third check end. While the program is stopped, e.jpg is
  // edited and f.jpg cut short. Rows of the table roots of files and
  // backups go to *files_page and *backups_page.
  void make_library(bool keep_copy, int* files_page, int* backups_page) {
    std::string why;
    auto cat = Catalogue::open(db_, data_, &why);
    ASSERT_TRUE(cat) << why;
    int seed = 1;
    for (const char* n : {"a.jpg", "b.jpg", "d.jpg", "e.jpg", "f.jpg"}) upload(*cat, n, seed++);
    ASSERT_EQ(cat->flush(), 0);
    cut_keeping_time(path("b.jpg"), 1000);
    cat->mark_damaged(key("b.jpg"), 1700000050000LL);
    add_backups(*cat, 0, 4);
    add_check(*cat, 0);
    add_check(*cat, 1);
    ASSERT_EQ(cat->flush(), 0);
    ASSERT_EQ(cat->write_copy(), 0);
    ASSERT_EQ(access(catalogue_copy_path(db_).c_str(), F_OK), 0);

    upload(*cat, "c.jpg", 9);
    rot_keeping_time(path("d.jpg"));
    cat->mark_damaged(key("d.jpg"), 1700000060000LL);
    add_backups(*cat, 4, 5);
    add_check(*cat, 2);
    ASSERT_EQ(cat->flush(), 0);
    *files_page = root_page_of(db_, "files");
    *backups_page = root_page_of(db_, "backups");
    cat.reset();

    const std::string e = path("e.jpg");
    ASSERT_TRUE(write_file(e, pattern(7000, 77)));
    struct timespec t[2] = {{1800000000, 0}, {1800000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, e.c_str(), t, 0), 0);
    cut_keeping_time(path("f.jpg"), 2000);
    if (!keep_copy) {
      ASSERT_EQ(unlink(catalogue_copy_path(db_).c_str()), 0);
    }
  }

  TempDir tmp_{"tavri-rescue"};
  std::string data_;
  std::string db_;
  tavri::media::MediaTools media_;
};

std::set<std::string> names_of(const std::vector<CatalogueRow>& rows) {
  std::set<std::string> out;
  for (const CatalogueRow& r : rows) out.insert(r.key.name);
  return out;
}

TEST_F(CatalogueRescueTest, ABrokenCatalogueComesBackFromItsCopyWithItsDamage) {
  const std::set<std::string> in_copy = {"a.jpg", "b.jpg", "d.jpg", "e.jpg", "f.jpg"};
  const std::set<std::string> all = {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"};
  const std::set<std::string> none;
  // The check after the reconciliation: b.jpg (known), d.jpg (other bytes
  // under the copy's facts, or its damage mark carried), f.jpg (cut short
  // under its time). Without any row the digests are of the bytes as found.
  const std::set<std::string> found = {"b.jpg", "d.jpg", "f.jpg"};
  using O = Catalogue::Opened;
  const std::vector<Case> cases = {
      {"garbled header, copy",
       Harm::kGarbledHeader,
       true,
       O::kRestoredFromCopy,
       4,
       2,
       in_copy,
       {"b.jpg"},
       found,
       false},
      {"garbled header, no copy", Harm::kGarbledHeader, false, O::kRebuilt, 0, 0, none, none, none, false},
      {"truncated, copy", Harm::kTruncated, true, O::kRestoredFromCopy, 4, 2, in_copy, {"b.jpg"}, found, false},
      {"truncated, no copy", Harm::kTruncated, false, O::kRebuilt, 0, 0, none, none, none, false},
      // Lost, not broken: the copy comes back as it was.
      {"deleted, copy", Harm::kDeleted, true, O::kRestoredFromCopy, 4, 2, in_copy, {"b.jpg"}, found, false},
      // The history is read from the broken file, the rows from the copy.
      {"garbage in the files table, copy",
       Harm::kGarbageInFiles,
       true,
       O::kRestoredFromCopy,
       5,
       3,
       in_copy,
       {"b.jpg"},
       found,
       false},
      {"garbage in the files table, no copy", Harm::kGarbageInFiles, false, O::kRebuilt, 5, 3, none, none, none, false},
      // The rows are read from the broken file: c.jpg whole with its sender,
      // d.jpg's damage mark.
      {"garbage in the backups table, copy",
       Harm::kGarbageInBackups,
       true,
       O::kRestoredFromCopy,
       4,
       3,
       all,
       {"b.jpg", "d.jpg"},
       found,
       true},
      {"garbage in the backups table, no copy",
       Harm::kGarbageInBackups,
       false,
       O::kRebuilt,
       0,
       3,
       all,
       {"b.jpg", "d.jpg"},
       found,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(tmp_.path);
    make_dirs(data_);
    int files_page = 0;
    int backups_page = 0;
    make_library(c.copy, &files_page, &backups_page);
    ASSERT_GT(files_page, 1);
    ASSERT_GT(backups_page, 1);
    switch (c.harm) {
      case Harm::kGarbledHeader:
        overwrite(db_, 0, 100, 5);
        break;
      case Harm::kTruncated:
        ASSERT_EQ(truncate(db_.c_str(), 3000), 0);
        break;
      case Harm::kGarbageInFiles:
        overwrite(db_, static_cast<off_t>(files_page - 1) * kPage, kPage, 6);
        break;
      case Harm::kGarbageInBackups:
        overwrite(db_, static_cast<off_t>(backups_page - 1) * kPage, kPage, 7);
        break;
      case Harm::kDeleted:
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db_ + suffix).c_str());
        break;
    }
    const std::string harmed = read_file(db_);

    std::string why;
    auto cat = Catalogue::open(db_, data_, &why);
    ASSERT_TRUE(cat) << why;
    EXPECT_EQ(cat->opened(), c.opened);
    if (c.harm == Harm::kDeleted) {
      EXPECT_FALSE(cat->replaced());
    } else {
      EXPECT_TRUE(cat->replaced());
      EXPECT_EQ(read_file(cat->set_aside_path()), harmed) << "the broken file is kept as it was";
    }

    std::vector<BackupRecord> backups;
    ASSERT_EQ(cat->recent_backups(100, &backups), 0);
    EXPECT_EQ(backups.size(), c.backups);
    EXPECT_EQ(count_of(db_, "SELECT COUNT(*) FROM checks WHERE ended_ms != 0"), static_cast<int>(c.checks));
    std::vector<CatalogueRow> rows;
    ASSERT_EQ(cat->all_rows(&rows), 0);
    EXPECT_EQ(names_of(rows), c.rows);
    std::vector<CatalogueRow> damaged;
    ASSERT_EQ(cat->damaged_rows(&damaged), 0);
    EXPECT_EQ(names_of(damaged), c.damaged);
    for (const CatalogueRow& r : rows) {
      if (r.key.name == "b.jpg") {
        EXPECT_EQ(r.md5, md5_of(pattern(5020, 2))) << "the digest of the good bytes";
      }
      if (r.key.name == "c.jpg") {
        EXPECT_EQ(r.from_user == "phone", c.c_arrival_kept);
      }
    }

    WalkReport reconciled;
    ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &reconciled), 0);
    WalkReport checked;
    ASSERT_EQ(walk_store(*cat, media_, WalkMode::kVerify, &checked), 0);
    std::set<std::string> named;
    for (const Problem& p : checked.problems) {
      if (p.kind == Problem::Kind::kDamaged) named.insert(p.key.name);
    }
    EXPECT_EQ(named, c.check_finds);
    CatalogueRow e;
    ASSERT_TRUE(cat->find(key("e.jpg"), &e));
    EXPECT_EQ(e.md5, md5_of(pattern(7000, 77))) << "an edit while stopped is digested anew";
    EXPECT_EQ(e.damaged_ms, 0);
  }
}

TEST_F(CatalogueRescueTest, TheCopyIsOneWholeFileAndAnUnusableCopyIsNotTaken) {
  std::string why;
  {
    auto cat = Catalogue::open(db_, data_, &why);
    ASSERT_TRUE(cat) << why;
    upload(*cat, "a.jpg", 1);
    add_backups(*cat, 0, 2);
    ASSERT_EQ(cat->flush(), 0);
    ASSERT_EQ(cat->write_copy(), 0);
    // Written again over the first, with what came since.
    add_backups(*cat, 2, 3);
    ASSERT_EQ(cat->flush(), 0);
    ASSERT_EQ(cat->write_copy(), 0);
  }
  const std::string copy = catalogue_copy_path(db_);
  for (const std::string& n : names_in(tmp_.path)) {
    EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
    EXPECT_EQ(n.find(".copy-"), std::string::npos) << "the copy needs no -wal or -journal: " << n;
  }
  // The copy alone, opened read-only where nothing beside it can be made,
  // answers every row.
  sqlite3* db = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(("file:" + copy + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
      SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM backups", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 3);
  sqlite3_finalize(st);
  sqlite3_close(db);

  // A copy that is itself garbled is left alone and the catalogue is rebuilt.
  const std::string good_copy = read_file(copy);
  overwrite(copy, 0, 100, 3);
  const std::string bad_copy = read_file(copy);
  overwrite(db_, 0, 100, 4);
  auto cat = Catalogue::open(db_, data_, &why);
  ASSERT_TRUE(cat) << why;
  EXPECT_EQ(cat->opened(), Catalogue::Opened::kRebuilt);
  EXPECT_EQ(read_file(copy), bad_copy);
  std::vector<CatalogueRow> rows;
  ASSERT_EQ(cat->all_rows(&rows), 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_NE(good_copy, bad_copy);
}

}  // namespace
