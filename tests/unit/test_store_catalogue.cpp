// The catalogue (store/catalogue.h), its digest jobs and its walks of the
// store, on temporary folders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "media/media_tools.h"
#include "store/album_index.h"
#include "store/album_stats.h"
#include "store/catalogue.h"
#include "store/catalogue_check.h"
#include "store/digest_jobs.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace tavri::store;

namespace {

// Drives a SQLite catalogue of stored files on temporary folders: a test puts files or rows in
// place, runs a walk, a digest job or a scan, then compares the rows and reports that result. Rows
// recorded directly are flushed before they are read back. A reconciling walk goes by size and
// modification time and reads what is new or edited, while a verifying walk also reads files whose
// facts are unchanged. Repeatable contents let a test compute the expected digest again, and
// modification times put back by hand separate damage from an edit.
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

// The same n and seed give the same bytes, so a test can rebuild a content instead of keeping it.
// With seed 1 the first bytes are 7 and 138 (131 + 7). The shift by 9 alters the mix every 512
// bytes. A longer pattern of the same seed starts with the shorter one, and seeds 256 apart give
// equal bytes.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) ^ (i >> 9));
  return s;
}

// Sets the modification time of `path` to `sec` seconds and `nsec`.
void set_mtime(const std::string& path, time_t sec, long nsec) {
  // The first entry is the access time, the second the modification time. A failed ASSERT here
  // leaves only this helper: the failure is recorded, but the calling test goes on.
  struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Overwrites one byte in place, keeping size and modification time, as a
// failing disk would.
void rot_byte(const std::string& path, off_t at) {
  struct stat st;
  // Taken before the write, because the write itself moves the modification time.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char c = 0;
  ASSERT_EQ(pread(fd, &c, 1, at), 1);
  // XOR with a value other than zero changes the byte whatever it was. A second call at the same
  // offset would undo the first.
  c = static_cast<char>(c ^ 0x5a);
  ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
  close(fd);
  struct timespec t[2] = {st.st_atim, st.st_mtim};
  // With size and time as before, the facts still match the row, so only a walk that reads the
  // bytes can notice the change.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// The database lies beside the data folder, not in it, so a walk of the store does not meet it.
// Tests hold their catalogue in a local variable, which closes it before these members go, and
// some change data_ to open the same database for another data folder.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    data_ = tmp_.path + "/kelpbox_data";
    db_ = tmp_.path + "/catalogue-test.sqlite";
    make_dirs(data_);
  }
  std::unique_ptr<Catalogue> open_it() {
    std::string why;
    auto c = Catalogue::open(db_, data_, &why);
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed open is recorded with its reason and null is returned.
    EXPECT_TRUE(c) << why;
    return c;
  }
  // Stores `bytes` as <data>/owner/access/album/raw/name; its path.
  std::string store_file(const FileKey& k, const std::string& bytes) {
    std::string p = path_of_key(data_, k);
    // The album folders need not exist yet: SetUp makes only data_, and write_file has to create
    // the rest.
    EXPECT_TRUE(write_file(p, bytes));
    return p;
  }
  TempDir tmp_{"tavri-catalogue"};
  std::string data_;
  std::string db_;
  AlbumIndex index_;
  tavri::media::MediaTools media_;
};

TEST_F(CatalogueTest, OpeningFindsTheFileAsItIs) {
  struct Case {
    const char* what;
    std::string content;  // "" with exists=false: no file
    bool exists;
    Catalogue::Opened expect;
  };
  // An empty file counts as existing because SQLite takes zero bytes for an empty database. The
  // damaged header starts with the 16 bytes of a real one, so the fault shows only further on. Its
  // NUL is added as a string of its own, since a literal turned into std::string ends at the first
  // NUL.
  const std::vector<Case> cases = {
      {"no file", "", false, Catalogue::Opened::kCreated},
      {"empty file", "", true, Catalogue::Opened::kExisting},
      {"garbage", pattern(70000, 3), true, Catalogue::Opened::kRebuilt},
      {"a text file", "this is not a database\n", true, Catalogue::Opened::kRebuilt},
      {"a damaged header", "SQLite format 3" + std::string(1, '\0') + pattern(8000, 9), true,
       Catalogue::Opened::kRebuilt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left behind. The prefix also matches side files such as the WAL,
    // which would otherwise lie beside the next case's file and change what open finds.
    remove_tree(tmp_.path + "/aside");
    for (const std::string& n : names_in(tmp_.path)) {
      if (n.rfind("catalogue-test", 0) == 0) unlink((tmp_.path + "/" + n).c_str());
    }
    if (c.exists) {
      ASSERT_TRUE(write_file(db_, c.content));
    }
    auto cat = open_it();
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->opened(), c.expect);
    if (c.expect == Catalogue::Opened::kRebuilt) {
      // The broken file is kept, byte for byte, under its new name.
      EXPECT_EQ(read_file(cat->set_aside_path()), c.content);
    } else {
      // A path is given only after a rebuild, so an empty one tells the caller that nothing was
      // moved.
      EXPECT_TRUE(cat->set_aside_path().empty());
    }
    // Whatever it found, the catalogue now works.
    CatalogueRow row;
    row.key = {"u", "private", "A", "x.jpg"};
    row.md5 = md5_of("x");
    cat->record_upload(row);
    EXPECT_EQ(cat->flush(), 0);
    CatalogueRow got;
    EXPECT_TRUE(cat->find(row.key, &got));
  }
}

TEST_F(CatalogueTest, RowsSurviveAReopenAndAStaleWalNeverReachesANewFile) {
  CatalogueRow row;
  row.key = {"alice", "public", "Trip", "IMG_1.HEIC"};
  // The facts are size, modification time in nanoseconds and inode, in that order. The size needs
  // more than 32 bits and the time has more digits than a double holds exactly, so a narrowing on
  // the way to the database and back would show.
  row.facts = {123456789012LL, 1700000000123456789LL, 42};
  row.md5 = md5_of("abc");
  row.arrived_ms = 1700000000000LL;
  row.from_user = "alice";
  row.from_address = "192.168.1.7";
  row.duration = 12;
  row.checked_ms = 1700000000500LL;
  {
    // The block closes the catalogue, so the next one must read the row from disk.
    auto cat = open_it();
    cat->record_upload(row);
    ASSERT_EQ(cat->flush(), 0);
  }
  {
    auto cat = open_it();
    EXPECT_EQ(cat->opened(), Catalogue::Opened::kExisting);
    CatalogueRow got;
    ASSERT_TRUE(cat->find(row.key, &got));
    EXPECT_EQ(got.facts.size, row.facts.size);
    EXPECT_EQ(got.facts.mtime_ns, row.facts.mtime_ns);
    EXPECT_EQ(got.facts.inode, row.facts.inode);
    EXPECT_EQ(got.md5, row.md5);
    EXPECT_EQ(got.arrived_ms, row.arrived_ms);
    EXPECT_EQ(got.from_user, "alice");
    EXPECT_EQ(got.from_address, "192.168.1.7");
    EXPECT_EQ(got.duration, 12);
    EXPECT_EQ(got.checked_ms, row.checked_ms);
  }
  // A WAL left beside a catalogue that was then deleted is moved aside, not
  // replayed into the new file.
  ASSERT_TRUE(write_file(db_ + "-wal", pattern(5000, 1)));
  // Only the main file goes. The WAL was planted after the catalogue was closed, because SQLite
  // removes the WAL itself when the last connection closes.
  unlink(db_.c_str());
  auto cat = open_it();
  EXPECT_EQ(cat->opened(), Catalogue::Opened::kCreated);
  CatalogueRow got;
  EXPECT_FALSE(cat->find(row.key, &got));
  bool kept = false;
  // Only this part of the new name is fixed, so the folder is searched for it.
  for (const std::string& n : names_in(tmp_.path)) kept |= n.find(".stale-") != std::string::npos;
  EXPECT_TRUE(kept);
}

TEST_F(CatalogueTest, NamesAreStoredAsGivenNeverAsSql) {
  auto cat = open_it();
  // Quotes, a comment sign, parameter marks, a semicolon and UTF-8; owner and album carry a quote
  // too. The row count below shows that no statement ended early and no two names fell together.
  const std::vector<std::string> names = {"x'); DROP TABLE files;--.jpg", "a\"b.jpg", "100% ?1 :x @y.jpg", "名字.heic",
                                          std::string("semi;colon.mov")};
  for (const std::string& n : names) {
    CatalogueRow row;
    row.key = {"o'wner", "private", "al'bum", n};
    row.md5 = md5_of(n);
    cat->record_upload(row);
  }
  ASSERT_EQ(cat->flush(), 0);
  std::vector<CatalogueRow> rows;
  ASSERT_EQ(cat->all_rows(&rows), 0);
  ASSERT_EQ(rows.size(), names.size());
  for (const std::string& n : names) {
    CatalogueRow got;
    ASSERT_TRUE(cat->find({"o'wner", "private", "al'bum", n}, &got)) << n;
    EXPECT_EQ(got.md5, md5_of(n));
  }
}

TEST_F(CatalogueTest, DigestKeepsArrivalAndDamageKeepsItsFirstDate) {
  auto cat = open_it();
  const FileKey k{"u", "private", "A", "v.mp4"};
  CatalogueRow row;
  row.key = k;
  row.facts = {10, 20, 30};
  row.md5 = md5_of("one");
  row.arrived_ms = 5000;
  row.from_user = "u";
  row.from_address = "10.0.0.2";
  row.duration = 7;
  cat->record_upload(row);
  // The second mark must not move the date: 111 stays, so the row tells when the damage was first
  // seen.
  cat->mark_damaged(k, 111);
  cat->mark_damaged(k, 222);
  ASSERT_EQ(cat->flush(), 0);
  CatalogueRow got;
  ASSERT_TRUE(cat->find(k, &got));
  EXPECT_EQ(got.damaged_ms, 111);

  // An edit: new facts and digest, arrival kept, the playing time of the old
  // bytes no longer known, the damage mark gone.
  cat->record_digest(k, {11, 21, 31}, md5_of("two"), -1, 9000);
  // Damage is cleared here because a digest was recorded for the file's new content. Marking alone
  // never touches the digest.
  ASSERT_EQ(cat->flush(), 0);
  ASSERT_TRUE(cat->find(k, &got));
  EXPECT_EQ(got.md5, md5_of("two"));
  EXPECT_EQ(got.facts.size, 11);
  EXPECT_EQ(got.arrived_ms, 5000);
  EXPECT_EQ(got.from_address, "10.0.0.2");
  EXPECT_EQ(got.duration, -1);
  EXPECT_EQ(got.damaged_ms, 0);
  // A measured time fills the unknown one even though facts and digest are the same as before.
  cat->record_digest(k, {11, 21, 31}, md5_of("two"), 3, 9500);
  ASSERT_EQ(cat->flush(), 0);
  ASSERT_TRUE(cat->find(k, &got));
  EXPECT_EQ(got.duration, 3);
  // Not measured: kept while size and time stay, unknown once they change,
  // and unknown for a row made without a measurement.
  cat->record_digest(k, {11, 21, 32}, md5_of("two"), -1, 9600);
  cat->record_digest({"u", "private", "A", "new.mov"}, {1, 2, 3}, md5_of("n"), -1, 9600);
  ASSERT_EQ(cat->flush(), 0);
  ASSERT_TRUE(cat->find(k, &got));
  EXPECT_EQ(got.duration, 3);
  // The size goes from 11 to 12 and the time stays at 21: one of the two is enough to drop the
  // playing time of 3. The inode alone, 31 to 32 above, was not.
  cat->record_digest(k, {12, 21, 32}, md5_of("three"), -1, 9700);
  ASSERT_EQ(cat->flush(), 0);
  ASSERT_TRUE(cat->find(k, &got));
  EXPECT_EQ(got.duration, -1);
  ASSERT_TRUE(cat->find({"u", "private", "A", "new.mov"}, &got));
  EXPECT_EQ(got.duration, -1);
}

TEST_F(CatalogueTest, RecentBackupsAreTheNewestPerUser) {
  auto cat = open_it();
  // Bob's backups end at 150, 250, 350, 450 and 550.
  for (int i = 1; i <= 5; ++i) cat->add_backup({"bob", i * 100, i * 100 + 50, i, i, 0, 0, i * 1000});
  cat->add_backup({"amy", 10, 20, 3, 2, 1, 1, 999});
  ASSERT_EQ(cat->flush(), 0);
  std::vector<BackupRecord> got;
  ASSERT_EQ(cat->recent_backups(3, &got), 0);
  // The limit of 3 counts per user, not in all: one of amy's and three of bob's make 4. Bob's 150
  // and 250 fall out and the rest come newest first. Amy stands before him although her backup is
  // older.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].user, "amy");
  EXPECT_EQ(got[0].videos, 1);
  EXPECT_EQ(got[0].failed, 1);
  EXPECT_EQ(got[1].user, "bob");
  EXPECT_EQ(got[1].last_ms, 550);
  EXPECT_EQ(got[2].last_ms, 450);
  EXPECT_EQ(got[3].last_ms, 350);
}

TEST(CatalogueKeys, KeyOfPath) {
  struct Case {
    std::string path;
    bool ok;
    FileKey key;
  };
  const std::string d = "/r/kelpbox_data";
  // A key needs exactly owner, access, album, raw and a name below the data folder. Access is
  // matched in lower case, a hidden name is allowed, and an album called .. is refused because the
  // path would leave its place. kelpbox_dataX shows that the data folder must match as a whole
  // component, not just as a prefix.
  const std::vector<Case> cases = {
      {d + "/u/private/A/raw/x.jpg", true, {"u", "private", "A", "x.jpg"}},
      {d + "/u/public/A b/raw/.hidden", true, {"u", "public", "A b", ".hidden"}},
      {d + "/u/Private/A/raw/x.jpg", false, {}},
      {d + "/u/private/A/thumb/x.jpg", false, {}},
      {d + "/u/private/A/raw/sub/x.jpg", false, {}},
      {d + "/u/private/A/raw/", false, {}},
      {d + "/u/private/../raw/x.jpg", false, {}},
      {"/r/kelpbox_dataX/u/private/A/raw/x.jpg", false, {}},
      {"/other/u/private/A/raw/x.jpg", false, {}},
  };
  for (const Case& c : cases) {
    FileKey k;
    EXPECT_EQ(key_of_path(d, c.path, &k), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(k.owner, c.key.owner);
      EXPECT_EQ(k.access, c.key.access);
      EXPECT_EQ(k.album, c.key.album);
      EXPECT_EQ(k.name, c.key.name);
      // The two functions are inverses for each accepted path, so a row leads back to exactly the
      // file it was made from.
      EXPECT_EQ(path_of_key(d, k), c.path);
    }
  }
  // The database name depends on the data folder: two folders get two names, and the same folder
  // finds its own again.
  EXPECT_NE(catalogue_file_name("/a"), catalogue_file_name("/b"));
  EXPECT_EQ(catalogue_file_name("/a"), catalogue_file_name("/a"));
}

TEST_F(CatalogueTest, DigestOfAStoredFileRefusesLinksAndFolders) {
  const std::string bytes = pattern(3 << 20, 5);
  const std::string p = store_file({"u", "private", "A", "big.mov"}, bytes);
  FileFacts f;
  std::string md5;
  ASSERT_EQ(digest_stored_file(p, &f, &md5), 0);
  EXPECT_EQ(md5, md5_of(bytes));
  EXPECT_EQ(f.size, static_cast<int64_t>(bytes.size()));
  const std::string link = tmp_.path + "/link.mov";
  ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
  // Refused although the target is the very file digested above: the link itself must not pass for
  // a stored file.
  EXPECT_EQ(digest_stored_file(link, &f, &md5), -1);
  EXPECT_EQ(digest_stored_file(tmp_.path, &f, &md5), -1);
  EXPECT_EQ(digest_stored_file(tmp_.path + "/none", &f, &md5), -1);
  // Set before the call, so the digest is given up. It answers -1, the same as for an unreadable
  // file, and no partial digest counts as a result.
  std::atomic<bool> stop{true};
  EXPECT_EQ(digest_stored_file(p, &f, &md5, nullptr, &stop), -1);
}

TEST_F(CatalogueTest, DigestWorkerRecordsTheUpload) {
  std::shared_ptr<Catalogue> cat = open_it();
  const FileKey k{"u", "public", "A", "p.jpg"};
  const std::string bytes = pattern(200000, 2);
  DigestJob job;
  job.path = store_file(k, bytes);
  job.key = k;
  job.arrived_ms = 77;
  job.from_user = "u";
  job.from_address = "10.1.2.3";
  {
    DigestWorker w(cat, index_, media_);
    w.add(job);
    DigestJob missing = job;
    // Path and key change together, so the second job names a file that does not exist. It must
    // neither make a row nor disturb the good job.
    missing.path += ".gone";
    missing.key.name += ".gone";
    w.add(missing);
    // Both jobs must be over before the count is read, otherwise 1 could just mean that the second
    // had not run yet.
    w.wait_idle();
    EXPECT_EQ(w.recorded(), 1);
  }
  CatalogueRow got;
  ASSERT_TRUE(cat->find(k, &got));
  EXPECT_EQ(got.md5, md5_of(bytes));
  EXPECT_EQ(got.arrived_ms, 77);
  EXPECT_EQ(got.from_address, "10.1.2.3");
  struct stat st;
  ASSERT_EQ(stat(job.path.c_str(), &st), 0);
  // The row holds the facts of the file on disk, so a later walk takes the file for unchanged.
  EXPECT_TRUE(same_facts(got.facts, facts_of(st)));
  EXPECT_FALSE(cat->find({"u", "public", "A", "p.jpg.gone"}, &got));
}

// The whole check against each thing that can happen to a stored file.
TEST_F(CatalogueTest, CheckTellsDamageFromEditsAndRemovals) {
  enum class Change {
    kNone,
    kRotInPlace,
    kEditedNewTime,
    kRemoved,
    kNewWithoutRow,
    kRotAndNewTime,
    kTruncatedTimeKept,
    kGrownTimeKept,
    kEmptiedTimeKept,
    kEmptiedNewTime,
  };
  struct Case {
    const char* what;
    Change change;
    int damaged;
    int removed;
  };
  // The numbers are what the first verifying walk must report. Other bytes with a new time count
  // as an edit, another size with the old time counts as damage, and a file cut to nothing is
  // damage even when its time is new.
  const std::vector<Case> cases = {
      {"untouched", Change::kNone, 0, 0},
      {"bytes changed in place, times restored", Change::kRotInPlace, 1, 0},
      {"edited by the person (new time)", Change::kEditedNewTime, 0, 0},
      {"deleted outside the program", Change::kRemoved, 0, 1},
      {"copied in without a row", Change::kNewWithoutRow, 0, 0},
      {"changed bytes with a new time", Change::kRotAndNewTime, 0, 0},
      {"cut short, time kept (a crash, a sync tool)", Change::kTruncatedTimeKept, 1, 0},
      {"longer, time kept", Change::kGrownTimeKept, 1, 0},
      {"cut to 0 bytes, time kept", Change::kEmptiedTimeKept, 1, 0},
      {"cut to 0 bytes with a new time", Change::kEmptiedNewTime, 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty store and a new database. The catalogue of the last case was
    // destroyed at the end of its loop pass, so its file can be deleted.
    remove_tree(data_);
    make_dirs(data_);
    unlink(db_.c_str());
    auto cat = open_it();
    // Never changed by any case: a problem that names this file would mean the walk blamed the
    // wrong one.
    const FileKey keep{"u", "private", "A", "keep.jpg"};
    const FileKey k{"u", "private", "A", "f" + std::to_string(++n) + ".jpg"};
    store_file(keep, pattern(1000, 1));
    const std::string p = store_file(k, pattern(300000, n));
    // A fixed time in the past: any later write gets a different one, and a case can put it back
    // to the nanosecond.
    set_mtime(p, 1600000000, 123456789);
    WalkReport first;
    // Gives both files their rows and digests. Without them there would be nothing to compare with
    // later.
    ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &first), 0);
    EXPECT_EQ(first.digests, 2);

    switch (c.change) {
      case Change::kNone:
        break;
      case Change::kRotInPlace:
        rot_byte(p, 1234);
        break;
      case Change::kEditedNewTime:
        // The write itself gives the file the current time, which makes this an edit.
        ASSERT_TRUE(write_file(p, pattern(300001, n + 50)));
        break;
      case Change::kRemoved:
        ASSERT_EQ(unlink(p.c_str()), 0);
        break;
      case Change::kNewWithoutRow:
        // Under another owner, so f stays untouched and the checks on its row below still apply.
        store_file({"v", "public", "B", "new.png"}, pattern(5000, 8));
        break;
      case Change::kRotAndNewTime:
        rot_byte(p, 10);
        // Must follow rot_byte, which puts the old time back. Now the size is the same, the bytes
        // differ and the time is 100 seconds later: by the facts an edit, so the new bytes are
        // accepted.
        set_mtime(p, 1600000100, 0);
        break;
      case Change::kTruncatedTimeKept:
        ASSERT_EQ(truncate(p.c_str(), 70000), 0);
        set_mtime(p, 1600000000, 123456789);
        break;
      case Change::kGrownTimeKept:
        // 300004 bytes, of which the first 300000 are the old content: only the length gives it
        // away.
        ASSERT_TRUE(write_file(p, pattern(300000, n) + "tail"));
        set_mtime(p, 1600000000, 123456789);
        break;
      case Change::kEmptiedTimeKept:
        ASSERT_EQ(truncate(p.c_str(), 0), 0);
        set_mtime(p, 1600000000, 123456789);
        break;
      case Change::kEmptiedNewTime:
        // Cutting the file moves its time to now. No time is restored, so the empty size alone has
        // to decide.
        ASSERT_EQ(truncate(p.c_str(), 0), 0);
        break;
    }
    WalkReport r;
    ASSERT_EQ(walk_store(*cat, media_, WalkMode::kVerify, &r), 0);
    EXPECT_EQ(r.damaged, c.damaged);
    EXPECT_EQ(r.removed, c.removed);
    // New and edited files are not problems; just damage and removals are listed, once each.
    ASSERT_EQ(r.problems.size(), static_cast<size_t>(c.damaged + c.removed));
    for (const Problem& pr : r.problems) EXPECT_EQ(pr.key.name, k.name);

    CatalogueRow row;
    const bool has = cat->find(k, &row);
    // True for the removed file as well: its row stays, so the removal can be remembered.
    ASSERT_TRUE(has);
    if (c.damaged > 0) {
      // The row keeps the digest and size of what arrived; the file is not
      // touched.
      EXPECT_EQ(row.md5, md5_of(pattern(300000, n)));
      EXPECT_EQ(row.facts.size, 300000);
      EXPECT_NE(row.damaged_ms, 0);
      // The walk reports damage but does not repair it.
      EXPECT_NE(read_file(p), pattern(300000, n));
    } else if (c.change != Change::kRemoved) {
      // For untouched and edited files the row follows the disk, whatever is there now.
      EXPECT_EQ(row.md5, md5_of(read_file(p)));
      EXPECT_EQ(row.damaged_ms, 0);
    }
    // A second check reports damage again, a removal only once, and the
    // file copied in now has its row.
    WalkReport again;
    ASSERT_EQ(walk_store(*cat, media_, WalkMode::kVerify, &again), 0);
    EXPECT_EQ(again.damaged, c.damaged);
    // The first walk left its mark on the row of the missing file, so the second has nothing new
    // to tell.
    EXPECT_EQ(again.removed, 0);
    if (c.change == Change::kNewWithoutRow) {
      EXPECT_TRUE(cat->find({"v", "public", "B", "new.png"}, &row));
    }
    // Neither a reconciliation (a restart) nor a reopened catalogue heals
    // known damage: the good digest and the first date stay.
    CatalogueRow before;
    ASSERT_TRUE(cat->find(k, &before));
    // Closed explicitly first: the assignment below would open the new catalogue before it let go
    // of the old one.
    cat.reset();
    cat = open_it();
    WalkReport reconciled;
    ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &reconciled), 0);
    // The count is of damage newly found. A row already marked does not add to it.
    EXPECT_EQ(reconciled.damaged, 0);
    EXPECT_TRUE(reconciled.problems.empty());
    CatalogueRow after;
    ASSERT_TRUE(cat->find(k, &after));
    if (c.damaged > 0) {
      EXPECT_EQ(after.md5, before.md5);
      EXPECT_EQ(after.damaged_ms, before.damaged_ms);
    }
  }
}

// The rule of edit and damage, on the facts alone: the row's size 300000 and
// time T against what the disk says now.
TEST(CatalogueFacts, EditOrDamage) {
  constexpr int64_t kT = 1600000000123456789;
  const FileFacts row{300000, kT, 7};
  struct Case {
    const char* what;
    FileFacts now;
    FactsChange want;
  };
  // The time is compared to the nanosecond, so kT + 1 is already a new one. With the time
  // unchanged another size is damage, because an ordinary edit moves the time too. An inode of 8
  // instead of 7 decides nothing.
  const Case cases[] = {
      {"same size, same time", {300000, kT, 7}, FactsChange::kSame},
      {"same size, same time, new inode", {300000, kT, 8}, FactsChange::kSame},
      {"same size, new time", {300000, kT + 1, 7}, FactsChange::kEdited},
      {"other size, new time", {300010, kT + 5000000000, 7}, FactsChange::kEdited},
      {"shorter, same time", {1000, kT, 7}, FactsChange::kDamaged},
      {"longer, same time", {300001, kT, 8}, FactsChange::kDamaged},
      {"0 bytes, same time", {0, kT, 7}, FactsChange::kDamaged},
      {"0 bytes, new time", {0, kT + 1, 7}, FactsChange::kDamaged},
      {"0 bytes, older time", {0, kT - 1000, 9}, FactsChange::kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(facts_change(row, c.now), c.want);
  }
  // A file that was empty and is empty is never damage.
  EXPECT_EQ(facts_change({0, kT, 7}, {0, kT, 7}), FactsChange::kSame);
  EXPECT_EQ(facts_change({0, kT, 7}, {0, kT + 1, 7}), FactsChange::kEdited);
  // Growing from nothing follows the same rule as any other size change under an unchanged time.
  EXPECT_EQ(facts_change({0, kT, 7}, {5, kT, 7}), FactsChange::kDamaged);
}

TEST_F(CatalogueTest, ReconcileReadsOnlyWhatChanged) {
  auto cat = open_it();
  for (int i = 0; i < 6; ++i) store_file({"u", "public", "A", "f" + std::to_string(i) + ".jpg"}, pattern(4000, i));
  WalkReport r;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &r), 0);
  EXPECT_EQ(r.files, 6);
  EXPECT_EQ(r.digests, 6);
  const std::string edited = path_of_key(data_, {"u", "public", "A", "f2.jpg"});
  ASSERT_TRUE(write_file(edited, pattern(4100, 99)));
  // Set by hand, so the edit shows in the time as well and does not depend on how fine the file
  // system's clock is.
  set_mtime(edited, 1600000200, 0);
  WalkReport again;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &again), 0);
  EXPECT_EQ(again.digests, 1);
  EXPECT_TRUE(again.problems.empty());
  CatalogueRow row;
  ASSERT_TRUE(cat->find({"u", "public", "A", "f2.jpg"}, &row));
  EXPECT_EQ(row.md5, md5_of(pattern(4100, 99)));
  // Reconciliation never reports or reads damage: that is the check's.
  rot_byte(path_of_key(data_, {"u", "public", "A", "f4.jpg"}), 5);
  WalkReport third;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &third), 0);
  // f4 has other bytes but the same size and time, so the reconciling walk passes over it. The
  // verifying walk below reads it and finds the change.
  EXPECT_EQ(third.digests, 0);
  EXPECT_EQ(walk_store(*cat, media_, WalkMode::kVerify, &third), 0);
  EXPECT_EQ(third.damaged, 1);
  // Damage the facts show (cut short, time kept) is marked without a read,
  // left for the check to tell, and never learnt as a new digest.
  const std::string cut = path_of_key(data_, {"u", "public", "A", "f5.jpg"});
  struct stat st;
  // The old time is read before truncate moves it, and is put back afterwards.
  ASSERT_EQ(stat(cut.c_str(), &st), 0);
  ASSERT_EQ(truncate(cut.c_str(), 100), 0);
  set_mtime(cut, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  WalkReport fourth;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &fourth), 0);
  EXPECT_EQ(fourth.digests, 0);
  // Only f5 is new damage: f4 was marked by the verifying walk before and is not counted again.
  EXPECT_EQ(fourth.damaged, 1);
  EXPECT_TRUE(fourth.problems.empty());
  ASSERT_TRUE(cat->find({"u", "public", "A", "f5.jpg"}, &row));
  // Still the digest of the full 4000 bytes, not of the 100 that are left, so the good content can
  // be recognised later.
  EXPECT_EQ(row.md5, md5_of(pattern(4000, 5)));
  EXPECT_NE(row.damaged_ms, 0);
}

// Links below the data folder are not in the store: a link in raw/, a linked
// album, owner, raw or access folder lead to files outside it, and the walk
// reads none of them and writes no row for them.
TEST_F(CatalogueTest, WalkLeavesLinksOut) {
  // Beside the data folder and laid out like parts of a store, so that each link below would give
  // a well-formed store path if the walk followed it.
  const std::string outside = tmp_.path + "/outside";
  ASSERT_TRUE(write_file(outside + "/secret.jpg", pattern(3000, 5)));
  ASSERT_TRUE(write_file(outside + "/album/raw/a.jpg", pattern(3000, 6)));
  ASSERT_TRUE(write_file(outside + "/owner/public/B/raw/b.jpg", pattern(3000, 7)));
  auto cat = open_it();
  const FileKey real{"u", "public", "A", "real.jpg"};
  const std::string real_path = store_file(real, pattern(2000, 1));
  const std::string raw = real_path.substr(0, real_path.rfind('/'));
  ASSERT_EQ(symlink((outside + "/secret.jpg").c_str(), (raw + "/leak.jpg").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/album").c_str(), (data_ + "/u/public/Linked").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/owner").c_str(), (data_ + "/w").c_str()), 0);
  // A raw folder and an access folder that are links.
  make_dirs(data_ + "/u/public/C");
  ASSERT_EQ(symlink((outside + "/album/raw").c_str(), (data_ + "/u/public/C/raw").c_str()), 0);
  make_dirs(data_ + "/x");
  // The link is called private but leads to a folder called public. If followed, b.jpg would
  // appear under the link's name, as in the last key checked below.
  ASSERT_EQ(symlink((outside + "/owner/public").c_str(), (data_ + "/x/private").c_str()), 0);
  // Both modes list the folders, so both must stop at the links. A count of 1 means that only
  // real.jpg was seen.
  for (WalkMode mode : {WalkMode::kReconcile, WalkMode::kVerify}) {
    WalkReport r;
    ASSERT_EQ(walk_store(*cat, media_, mode, &r), 0);
    EXPECT_EQ(r.files, 1);
    EXPECT_TRUE(r.problems.empty());
  }
  CatalogueRow row;
  EXPECT_TRUE(cat->find(real, &row));
  // The keys these files would have had through the five links, one for each kind.
  for (const FileKey& k : {FileKey{"u", "public", "A", "leak.jpg"}, FileKey{"u", "public", "Linked", "a.jpg"},
                           FileKey{"w", "public", "B", "b.jpg"}, FileKey{"u", "public", "C", "a.jpg"},
                           FileKey{"x", "private", "B", "b.jpg"}}) {
    EXPECT_FALSE(cat->find(k, &row)) << k.owner << "/" << k.album << "/" << k.name;
  }
}

TEST_F(CatalogueTest, ReadersAnswerWhileTheWriterWrites) {
  std::shared_ptr<Catalogue> cat = open_it();
  const FileKey k{"u", "private", "A", "hot.jpg"};
  CatalogueRow row;
  row.key = k;
  row.md5 = md5_of("hot");
  cat->record_upload(row);
  // The row must be in the database before the readers start. From then on any failed read comes
  // from the writer's work and not from a row still on its way.
  ASSERT_EQ(cat->flush(), 0);
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        CatalogueRow got;
        // Counted in an atomic and judged after the join, so the reader threads need no test
        // macros of their own.
        if (!cat->find(k, &got) || got.md5 != md5_of("hot")) ++misses;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    CatalogueRow r;
    r.key = {"u", "private", "A", "n" + std::to_string(i)};
    r.md5 = md5_of(std::to_string(i));
    cat->record_upload(r);
  }
  EXPECT_EQ(cat->flush(), 0);
  // Set only after the flush, so the readers keep asking while the whole batch is written.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(misses, 0);
  std::vector<CatalogueRow> rows;
  ASSERT_EQ(cat->all_rows(&rows), 0);
  // The 2000 rows of the loop and the hot one.
  EXPECT_EQ(rows.size(), 2001u);
}

// The start-up scan takes a video's playing time from its row while the row
// belongs to the file, and measures only the files that changed.
TEST_F(CatalogueTest, ScanTakesPlayingTimesFromTheCatalogue) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const std::string raw = data_ + "/scanner/public/V/raw";
  make_dirs(raw);
  ASSERT_FALSE(make_mp4(raw, 3.0, "a.mp4").empty());
  ASSERT_FALSE(make_mp4(raw, 2.0, "b.mp4").empty());
  ASSERT_FALSE(make_mp4(raw, 4.0, "changed.mp4").empty());
  std::shared_ptr<Catalogue> cat = open_it();
  WalkReport r;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &r), 0);
  CatalogueRow row;
  ASSERT_TRUE(cat->find({"scanner", "public", "V", "b.mp4"}, &row));
  EXPECT_EQ(row.duration, 2);
  // A time no measurement gives shows where the scan took it from.
  const FileKey a{"scanner", "public", "V", "a.mp4"};
  ASSERT_TRUE(cat->find(a, &row));
  // Facts and digest are those the row already has, so it still belongs to the file. Only the
  // playing time changes, to 42 for a video of 3 seconds.
  cat->record_digest(a, row.facts, row.md5, 42, 1);
  ASSERT_EQ(cat->flush(), 0);
  // The bytes and the true length stay, but the new time means the row no longer fits. The right
  // duration alone would not show whether it was measured again; the probe count does.
  set_mtime(raw + "/changed.mp4", 1600000300, 0);
  // Made after the walk, so it has no row and must be measured.
  ASSERT_FALSE(make_mp4(raw, 1.0, "norow.mp4").empty());

  // The walk has already measured videos, so only the difference counts for the scan.
  const unsigned long probes = media_.probe_count();
  scan_root(index_, media_, cat.get(), tmp_.path);
  const unsigned long measured = media_.probe_count() - probes;

  struct Want {
    const char* name;
    int64_t duration;
  };
  for (const Want& w : std::vector<Want>{{"a.mp4", 42}, {"b.mp4", 2}, {"changed.mp4", 4}, {"norow.mp4", 1}}) {
    // The scan has added these names already, so add_file serves here to get at their records,
    // whose fields are read under their lock.
    FileRecord* rec = index_.add_file("scanner", "public", "V", w.name);
    ASSERT_NE(rec, nullptr);
    std::lock_guard<std::mutex> g(rec->lock);
    EXPECT_EQ(rec->duration, w.duration) << w.name;
  }
  // changed.mp4 (new time) and norow.mp4 (no row) only.
  EXPECT_EQ(measured, 2u);
}

// Rounds of the scheduled check: only files last checked before the due
// time are read; a round is open until it is updated with its end.
TEST_F(CatalogueTest, ARoundReadsOnlyTheFilesDueAndStaysOpenUntilItEnds) {
  auto cat = open_it();
  for (int i = 0; i < 4; ++i) store_file({"u", "private", "A", "d" + std::to_string(i) + ".jpg"}, pattern(3000, i));
  WalkReport r;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &r), 0);
  ASSERT_EQ(r.digests, 4);
  // d1 and d3 get old check times, while d0 and d2 keep the current time from the walk. So only d1
  // is due before 1500, and d1 and d3 before 2500.
  cat->mark_checked({"u", "private", "A", "d1.jpg"}, 1000);
  cat->mark_checked({"u", "private", "A", "d3.jpg"}, 2000);
  ASSERT_EQ(cat->flush(), 0);
  EXPECT_EQ(cat->count_due(1500), 1);
  EXPECT_EQ(cat->count_due(2500), 2);

  CheckRecord round;
  round.started_ms = 3000;
  round.due_before_ms = 2500;
  round.id = cat->begin_check(round);
  // 0 is no valid round: it means that the round could not be written.
  ASSERT_NE(round.id, 0);
  CheckRecord open;
  ASSERT_TRUE(cat->open_check(&open));
  EXPECT_EQ(open.id, round.id);
  EXPECT_EQ(open.due_before_ms, 2500);
  CheckRecord last;
  // A round without an end is not yet a last check, so the two queries never answer with this
  // round at the same time.
  EXPECT_FALSE(cat->last_check(&last));

  WalkOptions o;
  o.due_before_ms = 2500;
  int paced = 0;
  o.pace = [&] { ++paced; };
  WalkReport part;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kVerify, &part, o), 0);
  // All four files are seen, but only the two that are due are read.
  EXPECT_EQ(part.files, 4);
  EXPECT_EQ(part.digests, 2);
  EXPECT_GE(paced, 2);
  // The walk gives each file it read a new check time. This is what lets a stopped round go on:
  // the same due time then leaves out what is done.
  EXPECT_EQ(cat->count_due(2500), 0);
  // Resumed (after a restart): nothing left to read.
  WalkReport rest;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kVerify, &rest, o), 0);
  EXPECT_EQ(rest.digests, 0);

  round.files = 2;
  // An end time other than 0 closes the round, and it now answers as the last one.
  round.ended_ms = 4000;
  cat->update_check(round);
  ASSERT_EQ(cat->flush(), 0);
  EXPECT_FALSE(cat->open_check(&open));
  ASSERT_TRUE(cat->last_check(&last));
  EXPECT_EQ(last.id, round.id);
  EXPECT_EQ(last.files, 2);
  EXPECT_EQ(last.ended_ms, 4000);
}

// The reconciliation tells each missing file once, and never takes the files
// of an album it cannot read for removed.
TEST_F(CatalogueTest, ReconcileTellsAMissingFileOnceButNotAnUnreadableAlbum) {
  auto cat = open_it();
  store_file({"u", "private", "A", "stay.jpg"}, pattern(100, 1));
  const std::string gone = store_file({"u", "private", "A", "gone.jpg"}, pattern(100, 2));
  store_file({"u", "private", "Locked", "in.jpg"}, pattern(100, 3));
  WalkReport r;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &r), 0);
  ASSERT_EQ(unlink(gone.c_str()), 0);
  // Unreadable: a folder of mode 000 (root reads it all the same), or a raw
  // "folder" that is no folder.
  const std::string locked = data_ + "/u/private/Locked/raw";
  const bool can_lock = geteuid() != 0;
  if (can_lock) {
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  } else {
    // Moved away and replaced by a plain file, so that listing the folder fails for root too.
    ASSERT_EQ(rename(locked.c_str(), (locked + ".away").c_str()), 0);
    ASSERT_TRUE(write_file(locked, "not a folder"));
  }

  std::vector<Problem> told;
  WalkOptions o;
  o.on_problem = [&](const Problem& p) { told.push_back(p); };
  WalkReport first;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &first, o), 0);
  if (can_lock) {
    // Made readable before the results are judged, so a failed check below does not leave a folder
    // that cannot be cleaned up.
    chmod(locked.c_str(), 0755);
  } else {
    unlink(locked.c_str());
    ASSERT_EQ(rename((locked + ".away").c_str(), locked.c_str()), 0);
  }
  EXPECT_EQ(first.removed, 1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, Problem::Kind::kRemoved);
  EXPECT_EQ(told[0].key.name, "gone.jpg");
  CatalogueRow row;
  ASSERT_TRUE(cat->find({"u", "private", "Locked", "in.jpg"}, &row));
  // 0 means not removed. An album that cannot be listed says nothing about its files, so their
  // rows stay as they were.
  EXPECT_EQ(row.removed_ms, 0);
  WalkReport second;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &second), 0);
  // gone.jpg was told in the walk before, and in.jpg is readable again, so nothing is left to
  // tell.
  EXPECT_EQ(second.removed, 0);
}

// At start the index comes from the catalogue; the scan then marks the
// records of files removed meanwhile, which the album counts leave out.
TEST_F(CatalogueTest, TheIndexComesFromTheCatalogueAndGoneFilesAreNotCounted) {
  std::shared_ptr<Catalogue> cat = open_it();
  for (int i = 0; i < 3; ++i) store_file({"loader", "private", "L", "p" + std::to_string(i) + ".jpg"}, pattern(500, i));
  WalkReport r;
  ASSERT_EQ(walk_store(*cat, media_, WalkMode::kReconcile, &r), 0);
  ASSERT_EQ(unlink(path_of_key(data_, {"loader", "private", "L", "p1.jpg"}).c_str()), 0);

  // p1.jpg is counted although it was just deleted: loading goes by the rows, and the scan below
  // finds out what is gone.
  EXPECT_EQ(load_index_from_catalogue(index_, cat.get(), tmp_.path), 3);
  EXPECT_EQ(album_stats(&index_, "loader", "private", "L").photos, 3);
  scan_root(index_, media_, cat.get(), tmp_.path);
  const AlbumStats after = album_stats(&index_, "loader", "private", "L");
  EXPECT_EQ(after.photos, 2);
  // Two files of 500 bytes each.
  EXPECT_EQ(after.bytes, 1000u);
  // Stored again: counted again.
  store_file({"loader", "private", "L", "p1.jpg"}, pattern(500, 1));
  // Adding the name again clears the gone mark on its record, and the album is back at three
  // photos.
  ASSERT_NE(index_.add_file("loader", "private", "L", "p1.jpg"), nullptr);
  EXPECT_EQ(album_stats(&index_, "loader", "private", "L").photos, 3);
  // Another root's catalogue is not this one's index.
  EXPECT_EQ(load_index_from_catalogue(index_, cat.get(), tmp_.path + "/elsewhere"), 0);
}

// A catalogue of the first version opens as it is and gains the due time of
// the checks.
TEST_F(CatalogueTest, AFirstVersionCatalogueIsTakenUp) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  // Built by hand with the older layout: checks has no due time and files has no folder.
  // user_version 1 is what marks it as such. One round and one damaged file are put in, to be
  // found again after the opening.
  ASSERT_EQ(
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL;"
                   "CREATE TABLE files(owner TEXT NOT NULL, access TEXT NOT NULL, album TEXT NOT NULL,"
                   " name TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL,"
                   " md5 TEXT NOT NULL, arrived_ms INTEGER NOT NULL DEFAULT 0, from_user TEXT NOT NULL DEFAULT '',"
                   " from_address TEXT NOT NULL DEFAULT '', duration INTEGER NOT NULL DEFAULT 0,"
                   " checked_ms INTEGER NOT NULL DEFAULT 0, damaged_ms INTEGER NOT NULL DEFAULT 0,"
                   " removed_ms INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(owner, access, album, name)) WITHOUT ROWID;"
                   "CREATE TABLE checks(id INTEGER PRIMARY KEY, started_ms INTEGER NOT NULL, ended_ms INTEGER NOT"
                   " NULL, files INTEGER NOT NULL, damaged INTEGER NOT NULL, removed INTEGER NOT NULL);"
                   "INSERT INTO checks(started_ms, ended_ms, files, damaged, removed) VALUES(1, 2, 5, 1, 0);"
                   "INSERT INTO files(owner, access, album, name, size, mtime_ns, inode, md5, damaged_ms)"
                   " VALUES('u', 'private', 'A', 'old.jpg', 3, 4, 5, '0123456789abcdef0123456789abcdef', 9);"
                   "PRAGMA user_version=1;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  // Closed before the catalogue opens the file, so no second connection holds it.
  sqlite3_close(db);
  auto cat = open_it();
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->opened(), Catalogue::Opened::kExisting);
  CheckRecord last;
  ASSERT_TRUE(cat->last_check(&last));
  EXPECT_EQ(last.files, 5);
  // The old round never had a due time, so it reads as 0. Beginning a round with a due time of 7
  // shows that the column now takes values.
  EXPECT_EQ(last.due_before_ms, 0);
  CheckRecord round;
  round.started_ms = 10;
  round.due_before_ms = 7;
  EXPECT_NE(cat->begin_check(round), 0);
  // Its files are those of the data folder it was opened with, marks kept.
  CatalogueRow old;
  ASSERT_TRUE(cat->find({"u", "private", "A", "old.jpg"}, &old));
  EXPECT_EQ(old.facts.size, 3);
  EXPECT_EQ(old.damaged_ms, 9);
  // The old rows named no folder, so they are given that of the data folder in use.
  EXPECT_EQ(old.key.folder, cat->current_folder());
  EXPECT_EQ(cat->data_dir(), data_);
}

// A root change within the library: the old data folder stays one of the
// library's, its rows kept and its files checked, until it is forgotten.
TEST_F(CatalogueTest, AKeptFolderStaysInTheLibraryAndIsChecked) {
  const FileKey photo{"u", "private", "A", "a.jpg"};
  const FileKey video{"u", "private", "A", "b.mp4"};
  const std::string a_path = store_file(photo, pattern(5000, 1));
  store_file(video, pattern(7000, 2));
  const std::string old_data = data_;
  {
    auto cat = open_it();
    WalkReport r;
    // walk_library goes through every folder the catalogue knows, where walk_store above handles
    // the current one. Here there is still only one.
    ASSERT_EQ(walk_library(*cat, media_, WalkMode::kReconcile, &r), 0);
    EXPECT_EQ(r.digests, 2);
    BackupRecord b;
    b.user = "u";
    b.last_ms = 100;
    cat->add_backup(b);
    ASSERT_EQ(cat->flush(), 0);
  }
  // The root changes; the albums stay where they are.
  data_ = tmp_.path + "/new/kelpbox_data";
  make_dirs(data_);
  const FileKey fresh{"u", "private", "B", "c.jpg"};
  store_file(fresh, pattern(3000, 3));
  // Damages a file in the old folder, so the check below has something to find outside the current
  // one.
  rot_byte(a_path, 10);
  auto cat = open_it();
  // Opening the same database with another data folder adds that folder and keeps the old one.
  ASSERT_EQ(cat->folders().size(), 2u);
  EXPECT_EQ(cat->data_dir(), data_);
  const int64_t kept = cat->folder_id(old_data);
  ASSERT_NE(kept, 0);
  // Rows of the current folder and of the kept one are apart.
  CatalogueRow row;
  // A key without a folder means the current one, so the same owner, album and name do not reach
  // the old row.
  EXPECT_FALSE(cat->find(photo, &row));
  ASSERT_TRUE(cat->find({photo.owner, photo.access, photo.album, photo.name, kept}, &row));
  EXPECT_EQ(cat->path_of(row.key), a_path);
  std::vector<BackupRecord> backups;
  ASSERT_EQ(cat->recent_backups(10, &backups), 0);
  // Backup records belong to the library as a whole, so they are seen without naming a folder.
  EXPECT_EQ(backups.size(), 1u);

  WalkReport r;
  ASSERT_EQ(walk_library(*cat, media_, WalkMode::kVerify, &r), 0);
  // a.jpg and b.mp4 in the kept folder, c.jpg in the current one.
  EXPECT_EQ(r.files, 3);
  EXPECT_EQ(r.damaged, 1);
  EXPECT_EQ(r.removed, 0);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].key.name, "a.jpg");
  EXPECT_EQ(r.problems[0].kept_folder, old_data);
  std::vector<CatalogueRow> damaged;
  // Without a folder only the current one is asked, and it has no damage. kEveryFolder also finds
  // the row in the kept folder.
  ASSERT_EQ(cat->damaged_rows(&damaged), 0);
  EXPECT_TRUE(damaged.empty());
  ASSERT_EQ(cat->damaged_rows(&damaged, kEveryFolder), 0);
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].key.folder, kept);

  // The kept folder's disk is away: its rows are left as they are.
  ASSERT_EQ(::rename(old_data.c_str(), (old_data + ".away").c_str()), 0);
  WalkReport away;
  ASSERT_EQ(walk_library(*cat, media_, WalkMode::kVerify, &away), 0);
  // Only c.jpg is left to see. A folder missing as a whole must not count as two removed files, or
  // a disk that is unplugged for a day would mark everything on it.
  EXPECT_EQ(away.files, 1);
  EXPECT_EQ(away.removed, 0);
  std::vector<CatalogueRow> all;
  ASSERT_EQ(cat->all_rows(&all, kept), 0);
  ASSERT_EQ(all.size(), 2u);
  for (const CatalogueRow& x : all) EXPECT_EQ(x.removed_ms, 0) << x.key.name;

  // Forgotten: its rows go; the current folder cannot be forgotten.
  EXPECT_EQ(cat->forget_folder(cat->current_folder()), -1);
  // Forgetting drops the folder and its rows from the catalogue. The files themselves lie under
  // the .away name by now.
  ASSERT_EQ(cat->forget_folder(kept), 0);
  all.clear();
  ASSERT_EQ(cat->all_rows(&all, kEveryFolder), 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].key.name, "c.jpg");
  EXPECT_EQ(cat->folders().size(), 1u);
}

// A data folder renamed as a whole takes its rows along; a file moved on its
// own takes its row to the folder it went to.
TEST_F(CatalogueTest, RowsFollowTheirFilesToAnotherFolder) {
  const FileKey k{"u", "public", "A", "a.jpg"};
  CatalogueRow row;
  row.key = k;
  row.md5 = md5_of("a");
  row.facts.size = 1;
  const std::string to = tmp_.path + "/to/kelpbox_data";
  {
    auto cat = open_it();
    cat->record_upload(row);
    ASSERT_EQ(cat->flush(), 0);
  }
  {
    // Opened at the destination (a new, empty folder there), then told.
    std::string why;
    auto cat = Catalogue::open(db_, to, &why);
    ASSERT_TRUE(cat) << why;
    // The library knows both paths after the opening. Giving the old folder the path of the new,
    // empty one joins them into one folder, and the old rows are found under the current folder.
    ASSERT_EQ(cat->set_folder_path(cat->folder_id(data_), to), 0);
    EXPECT_EQ(cat->folders().size(), 1u);
    EXPECT_EQ(cat->data_dir(), to);
    CatalogueRow got;
    ASSERT_TRUE(cat->find(k, &got));
    EXPECT_EQ(got.md5, row.md5);
  }
  std::string why;
  auto cat = Catalogue::open(db_, to, &why);
  ASSERT_TRUE(cat) << why;
  // After the rename above data_ is no longer a known folder, so it is added anew. Adding it twice
  // gives the same id and no second entry.
  const int64_t other = cat->add_folder(data_);
  ASSERT_NE(other, 0);
  EXPECT_EQ(cat->add_folder(data_), other);
  // Only the folder part of the key changes. The row is then missing from the current folder and
  // found with its digest in the other.
  cat->move_row(k, other);
  ASSERT_EQ(cat->flush(), 0);
  CatalogueRow got;
  EXPECT_FALSE(cat->find(k, &got));
  ASSERT_TRUE(cat->find({k.owner, k.access, k.album, k.name, other}, &got));
  EXPECT_EQ(got.md5, row.md5);
}

}  // namespace

// The second copy's state: a digest sent keeps no confirmation of another
// digest; confirmed and differing marks follow each other; a new DEST
// starts from nothing; the run state comes back after the catalogue is
// opened again; a forgotten folder's records go with it.
TEST(CatalogueCopyState, SentConfirmedDiffersAndTheRunStateLast) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string path = d.path + "/cat.sqlite";
  std::string why;
  const FileKey a{"ann", "public", "Trip", ".upload-1.jpg"};
  const FileKey b{"ann", "public", "Trip", "b.jpg"};
  {
    auto cat = Catalogue::open(path, d.path + "/data", &why);
    ASSERT_TRUE(cat) << why;
    // Names the destination that all the records below refer to.
    ASSERT_EQ(cat->reset_copy_state("nas:photos"), 0);
    const std::string md5_1(32, '1');
    const std::string md5_2(32, '2');
    cat->record_copy_sent(a, "ann/public/Trip/raw/.upload-1.jpg", md5_1, 100);
    cat->record_copy_confirmed(a, "ann/public/Trip/raw/.upload-1.jpg", md5_1, 200);
    // Confirmed without a sent mark before it: a copy that is already at the destination can be
    // confirmed as it is.
    cat->record_copy_confirmed(b, "ann/public/Trip/raw/b.jpg", md5_1, 210);
    cat->record_copy_differs(b, "ann/public/Trip/raw/b.jpg", 300);
    ASSERT_EQ(cat->flush(), 0);
    CopyRecord r;
    ASSERT_TRUE(cat->copy_record(a, &r));
    EXPECT_EQ(r.sent_md5, md5_1);
    EXPECT_EQ(r.confirmed_md5, md5_1);
    EXPECT_EQ(r.confirmed_ms, 200);
    ASSERT_TRUE(cat->copy_record(b, &r));
    // A difference takes back the confirmation, so the row does not claim both at once.
    EXPECT_EQ(r.confirmed_md5, "");
    EXPECT_EQ(r.differs_ms, 300);
    // Another digest sent: the old confirmation no longer holds.
    cat->record_copy_sent(a, "ann/public/Trip/raw/.upload-1.jpg", md5_2, 400);
    ASSERT_EQ(cat->flush(), 0);
    ASSERT_TRUE(cat->copy_record(a, &r));
    EXPECT_EQ(r.sent_md5, md5_2);
    // The confirmation was for the first digest. Kept beside the second, it would vouch for bytes
    // that were never checked.
    EXPECT_EQ(r.confirmed_md5, "");
    std::vector<CopyRecord> all;
    ASSERT_EQ(cat->copy_records(&all), 0);
    EXPECT_EQ(all.size(), 2u);

    // verified is not set here, and must come back as false with unverified at 1.
    CopyRunState run;
    run.dest = "nas:photos";
    run.last_copy_ms = 500;
    run.copy_ok = true;
    run.last_verify_ms = 510;
    run.unverified = 1;
    run.failure = 6;
    run.problem = "DEST differs from the catalogue's digest: ann/public/Trip/raw/b.jpg";
    ASSERT_EQ(cat->set_copy_run(run), 0);
  }
  // The catalogue above was closed at the end of its block, so the run state read here comes from
  // disk.
  auto cat = Catalogue::open(path, d.path + "/data", &why);
  ASSERT_TRUE(cat) << why;
  CopyRunState run;
  ASSERT_TRUE(cat->copy_run(&run));
  EXPECT_EQ(run.dest, "nas:photos");
  EXPECT_EQ(run.last_copy_ms, 500);
  EXPECT_TRUE(run.copy_ok);
  EXPECT_EQ(run.last_verify_ms, 510);
  EXPECT_FALSE(run.verified);
  EXPECT_EQ(run.unverified, 1);
  EXPECT_EQ(run.failure, 6);
  EXPECT_EQ(run.problem, "DEST differs from the catalogue's digest: ann/public/Trip/raw/b.jpg");

  // A kept folder's records go when it is forgotten.
  const int64_t kept = cat->add_folder(d.path + "/old");
  ASSERT_NE(kept, 0);
  // The same file name in another folder is a record of its own, so forgetting that folder later
  // takes only this one.
  FileKey old = a;
  old.folder = kept;
  cat->record_copy_sent(old, ".tavri-copy/kept/2/ann/public/Trip/raw/.upload-1.jpg", std::string(32, '3'), 600);
  ASSERT_EQ(cat->flush(), 0);
  CopyRecord r;
  ASSERT_TRUE(cat->copy_record(old, &r));
  ASSERT_EQ(cat->forget_folder(kept), 0);
  EXPECT_FALSE(cat->copy_record(old, &r));

  // A new DEST knows nothing yet.
  ASSERT_EQ(cat->reset_copy_state("/media/backup"), 0);
  // Resetting removes the records of each file and the times of the last run. Only the new
  // destination's name is set.
  std::vector<CopyRecord> none;
  ASSERT_EQ(cat->copy_records(&none), 0);
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(cat->copy_run(&run));
  EXPECT_EQ(run.dest, "/media/backup");
  EXPECT_EQ(run.last_copy_ms, 0);
}
