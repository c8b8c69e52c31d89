// Backups that never reached the history (store/catalogue_history.h): which
// rows of a real catalogue on a temporary folder make a backup of their own,
// and that no backup is ever counted twice.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/catalogue.h"
#include "store/catalogue_history.h"
#include "tests/support/temp_dir.h"

using namespace tavri::store;

namespace {

// One catalogue row in short form; the test loop fills in the remaining key parts and the md5,
// which are the same for each row of the table.
struct Arrival {
  std::string user;  // from_user; empty: found on disk
  std::string name;
  // Zero stands for no arrival time: such a row is expected in no backup even when user is set.
  int64_t arrived_ms;
  int64_t size;
};

// user first..last files/photos/videos bytes, as one line for the messages.
std::string text_of(const BackupRecord& b) {
  // Three files of 10, 20 and 5 bytes, two photos and one video, arriving at 100, 300 and 200,
  // read "bob 100..300 3/2/1 35 failed 0".
  return b.user + " " + std::to_string(b.first_ms) + ".." + std::to_string(b.last_ms) + " " + std::to_string(b.files) +
         "/" + std::to_string(b.photos) + "/" + std::to_string(b.videos) + " " + std::to_string(b.bytes) + " failed " +
         std::to_string(b.failed);
}

// Keeps the order of the input, so comparing two lists also checks the order of the backups.
std::vector<std::string> texts_of(const std::vector<BackupRecord>& backups) {
  std::vector<std::string> out;
  for (const BackupRecord& b : backups) out.push_back(text_of(b));
  return out;
}

struct Case {
  const char* what;
  std::vector<BackupRecord> history;  // ended backups, oldest first
  std::vector<Arrival> rows;
  // Exclusive bound: with 1000, an arrival at 999 is counted and one at 1000 is not.
  int64_t before_ms;
  std::vector<std::string> added;  // text_of each backup expected, in user order
};

// Later than the arrivals of the cases that use it alone; the case with a row at 3600100 adds
// 3600000 to stay above it.
const int64_t kLater = 1'000'000;

TEST(UnrecordedBackups, RowsAfterTheirUsersNewestBackupMakeOneBackupEach) {
  // The cut is the newest last_ms of the same user. With a backup 100..200, rows at 150 and 200
  // are left out, while 250 and 900 make one backup of 7 + 3 = 10 bytes. With backups 100..200 and
  // 400..500, a row at 300 lies in neither, yet is left out because 300 is before 500.
  const std::vector<Case> cases = {
      {"no history: every arrival of the user",
       {},
       {{"bob", "a.jpg", 100, 10}, {"bob", "b.MP4", 300, 20}, {"bob", "c.heic", 200, 5}},
       kLater,
       {"bob 100..300 3/2/1 35 failed 0"}},
      {"a backup that ended keeps its rows, the one at its last_ms too",
       {{"bob", 100, 200, 2, 2, 0, 0, 30}},
       {{"bob", "a.jpg", 150, 10}, {"bob", "b.jpg", 200, 20}, {"bob", "c.mov", 250, 7}, {"bob", "d.png", 900, 3}},
       kLater,
       {"bob 250..900 2/1/1 10 failed 0"}},
      {"only the user's newest backup counts",
       {{"bob", 100, 200, 1, 1, 0, 0, 1}, {"bob", 400, 500, 1, 1, 0, 0, 1}},
       {{"bob", "old.jpg", 300, 10}, {"bob", "new.jpg", 600, 20}},
       kLater,
       {"bob 600..600 1/1/0 20 failed 0"}},
      {"each user against their own history",
       {{"amy", 500, 1000, 1, 1, 0, 0, 1}},
       {{"amy", "in_hers.jpg", 900, 1}, {"bob", "his.jpg", 900, 2}, {"amy", "after.mp4", 1100, 4}},
       kLater,
       {"amy 1100..1100 1/0/1 4 failed 0", "bob 900..900 1/1/0 2 failed 0"}},
      {"files found on disk are no backup",
       {},
       {{"", "found.jpg", 0, 10}, {"", "also.jpg", 500, 10}, {"bob", "no_arrival.jpg", 0, 10}},
       kLater,
       {}},
      {"arrivals from before_ms on are left to the backup under way",
       {},
       {{"bob", "cut.jpg", 999, 1}, {"bob", "now.jpg", 1000, 2}, {"bob", "later.jpg", 2000, 4}},
       1000,
       {"bob 999..999 1/1/0 1 failed 0"}},
      {"arrivals far apart still make one backup",
       {},
       {{"bob", "a.jpg", 100, 1}, {"bob", "long_video.mp4", 100 + 3'600'000, 2'000'000'000'000}},
       kLater + 3'600'000,
       {"bob 100..3600100 2/1/1 2000000000001 failed 0"}},
      {"nothing after the history", {{"bob", 100, 200, 1, 1, 0, 0, 1}}, {{"bob", "a.jpg", 150, 1}}, kLater, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, so no history carries over. cat is declared after tmp and is
    // therefore destroyed before it.
    TempDir tmp("tavri-unrecorded");
    ASSERT_FALSE(tmp.path.empty());
    std::string why;
    std::unique_ptr<Catalogue> cat = Catalogue::open(tmp.path + "/catalogue.sqlite", tmp.path + "/data", &why);
    ASSERT_TRUE(cat) << why;
    for (const BackupRecord& b : c.history) cat->add_backup(b);
    for (const Arrival& a : c.rows) {
      CatalogueRow row;
      // A row without a user still gets a key user, "found", but keeps from_user empty. Grouping
      // by the key instead would turn the row at 500 into a backup and fail the case.
      row.key = {a.user.empty() ? "found" : a.user, "private", "Cam", a.name};
      row.facts.size = a.size;
      row.md5 = std::string(32, '0');
      row.arrived_ms = a.arrived_ms;
      row.from_user = a.user;
      cat->record_upload(row);
    }
    ASSERT_EQ(cat->flush(), 0);

    std::vector<BackupRecord> added;
    ASSERT_EQ(end_unrecorded_backups(*cat, c.before_ms, &added), 0);
    EXPECT_EQ(texts_of(added), c.added);
    std::vector<BackupRecord> history;
    // The limit of 100 is far above the three backups a case can reach, so the sizes below are
    // full counts.
    ASSERT_EQ(cat->recent_backups(100, &history), 0);
    EXPECT_EQ(history.size(), c.history.size() + c.added.size());
    for (const BackupRecord& b : added) {
      bool stored = false;
      // Searches by text, so the check doesn't depend on the order recent_backups returns.
      for (const BackupRecord& h : history) stored = stored || text_of(h) == text_of(b);
      EXPECT_TRUE(stored) << text_of(b);
    }

    // What was added is history now: a second start adds nothing.
    std::vector<BackupRecord> again;
    ASSERT_EQ(end_unrecorded_backups(*cat, c.before_ms, &again), 0);
    // The streamed part is evaluated only on failure, when again has an element; front() on an
    // empty vector would be undefined.
    EXPECT_TRUE(again.empty()) << texts_of(again).front();
    std::vector<BackupRecord> after;
    ASSERT_EQ(cat->recent_backups(100, &after), 0);
    // Catches a backup that was stored a second time without being reported in again.
    EXPECT_EQ(after.size(), history.size());
  }
}

// Calls backups_of_rows directly on rows in memory, with no history or time bound involved.
TEST(UnrecordedBackups, RowsInAnyOrderGroupByUser) {
  auto row = [](const std::string& user, const std::string& name, int64_t arrived, int64_t size) {
    CatalogueRow r;
    r.key = {user, "public", "Cam", name};
    r.facts.size = size;
    r.arrived_ms = arrived;
    r.from_user = user;
    return r;
  };
  // Users alternate and zoe comes first, with her later arrival ahead of the earlier one. The
  // result must still put amy first and take the minimum and maximum times: zoe's 50 and 20 give
  // 20..50, with 1 + 4 = 5 bytes.
  const std::vector<CatalogueRow> rows = {row("zoe", "a.jpg", 50, 1), row("amy", "b.mp4", 70, 2),
                                          row("zoe", "c.mkv", 20, 4), row("amy", "d.jpg", 10, 8)};
  EXPECT_EQ(texts_of(backups_of_rows(rows)),
            (std::vector<std::string>{"amy 10..70 2/1/1 10 failed 0", "zoe 20..50 2/1/1 5 failed 0"}));
  EXPECT_TRUE(backups_of_rows({}).empty());
}

}  // namespace
