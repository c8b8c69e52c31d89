// The history of backups against a real tavri-server: a backup cut short by
// a kill reaches `--history` at the next start, as far as its stored files
// tell, and no backup is ever listed twice, however often the server starts.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"

namespace {

// The one catalogue-*.sqlite in the application data folder; empty when none.
std::string catalogue_file(const TServer& s) {
  std::string found;
  if (DIR* d = opendir(s.app_data().c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind("catalogue-", 0) == 0 && n.size() > 7 && n.compare(n.size() - 7, 7, ".sqlite") == 0) {
        found = s.app_data() + "/" + n;
      }
    }
    closedir(d);
  }
  return found;
}

// The rows of the catalogue that arrived from `user`, counted on a
// read-only connection of the test's own; -1 when it cannot be read yet.
int rows_from(const std::string& path, const std::string& user) {
  if (path.empty()) return -1;
  int n = -1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM files WHERE from_user=?1 AND arrived_ms > 0", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// Entries in a folder whose names end in `suffix`.
int count_files(const std::string& dir, const std::string& suffix) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The backups --history lists: one line each, all users together.
std::string history(TServer& s) {
  TRunResult r = s.Run({"--history"}, 30000);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

constexpr int kFiles = 200;
constexpr int kBeforeKill = 100;

std::string name_of(int i) { return "f" + std::to_string(i) + (i % 10 == 0 ? ".mp4" : ".jpg"); }
std::string body_of(int i) { return random_bytes(2000 + 37 * i, 7000 + i); }

// A backup ends a long while after its last upload here, so that only the
// kill, never a quiet phone, ends the one under way.
TServerOptions long_quiet() {
  TServerOptions o;
  o.env = {{"TAVRI_BENCH_BACKUP_QUIET_MS", "600000"}};
  return o;
}

TEST(BackupHistoryE2E, ABackupCutShortByAKillReachesTheHistoryOnceAtTheNextStart) {
  TServer server(long_quiet());
  ASSERT_TRUE(server.start()) << server.Stderr();
  const std::string token = server.token();

  // The phone sends half of its 200 files, then waits (its connection open,
  // its backup under way) until the server has been killed, and goes on.
  std::atomic<bool> killed{false};
  std::atomic<int> sent{0};
  std::thread phone([&] {
    TClient c;
    if (!c.Connect(server.port())) return;
    for (int i = 0; i < kFiles; ++i) {
      if (i == kBeforeKill) {
        for (int w = 0; w < 1200 && !killed; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      const std::string body = body_of(i);
      if (!c.SendHeaders(tclient_push_headers(i == 0 ? token : "", i == 0 ? "gus" : "", "private", "Camera", name_of(i),
                                              body.size())) ||
          !c.SendRaw(body)) {
        return;
      }
      ++sent;
    }
  });
  bool stored = false;
  for (int w = 0; w < 600 && !stored; ++w) {
    stored = rows_from(catalogue_file(server), "gus") >= kBeforeKill;
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stored) << rows_from(catalogue_file(server), "gus") << " rows";
  EXPECT_EQ(server.Kill(), 128 + SIGKILL);
  killed = true;
  phone.join();
  ASSERT_GE(sent.load(), kBeforeKill);
  const std::string raw = server.data_dir() + "/gus/private/Camera/raw";
  ASSERT_EQ(count_files(raw, ".jpg") + count_files(raw, ".mp4"), kBeforeKill);
  EXPECT_EQ(rows_from(catalogue_file(server), "gus"), kBeforeKill);
  EXPECT_NE(history(server).find("no backups yet"), std::string::npos);

  long long bytes = 0;
  for (int i = 0; i < kBeforeKill; ++i) bytes += static_cast<long long>(body_of(i).size());
  const std::string cut_short = "100 files (90 photos, 10 videos)  " + std::to_string(bytes) + " bytes";

  // The next start ends it into the history from its rows.
  ASSERT_TRUE(server.start()) << server.Stderr();
  EXPECT_TRUE(server.WaitForStderr("backup of gus cut short", 30000)) << server.Stderr();
  EXPECT_EQ(server.Terminate(), 0);
  std::string listed = history(server);
  EXPECT_EQ(count_of(listed, "user gus\n"), 1u) << listed;
  EXPECT_EQ(count_of(listed, " files ("), 1u) << listed;
  EXPECT_NE(listed.find(cut_short), std::string::npos) << listed;
  EXPECT_NE(listed.find("0 failures"), std::string::npos) << listed;

  // A clean start and stop adds nothing.
  ASSERT_TRUE(server.start()) << server.Stderr();
  EXPECT_EQ(server.Terminate(), 0);
  EXPECT_EQ(count_of(server.Stderr(), "cut short"), 0u) << server.Stderr();
  EXPECT_EQ(history(server), listed);

  // A backup that ends as it should is listed once, across later starts.
  ASSERT_TRUE(server.start()) << server.Stderr();
  {
    TClient c;
    ASSERT_TRUE(c.Connect(server.port()));
    for (int i = 0; i < 3; ++i) {
      const std::string body = random_bytes(500, 9000 + i);
      ASSERT_TRUE(c.SendHeaders(tclient_push_headers(i == 0 ? server.token() : "", i == 0 ? "gus" : "", "private",
                                                     "Later", "n" + std::to_string(i) + ".jpg", body.size())));
      ASSERT_TRUE(c.SendRaw(body));
    }
    for (int w = 0; w < 300 && rows_from(catalogue_file(server), "gus") < kBeforeKill + 3; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(rows_from(catalogue_file(server), "gus"), kBeforeKill + 3);
  }
  // Stopping ends the backup under way into the history.
  EXPECT_EQ(server.Terminate(), 0);
  listed = history(server);
  EXPECT_EQ(count_of(listed, " files ("), 2u) << listed;
  EXPECT_NE(listed.find("3 files (3 photos, 0 videos)  1500 bytes"), std::string::npos) << listed;
  EXPECT_NE(listed.find(cut_short), std::string::npos) << listed;
  ASSERT_TRUE(server.start()) << server.Stderr();
  EXPECT_EQ(server.Terminate(), 0);
  EXPECT_EQ(count_of(server.Stderr(), "cut short"), 0u) << server.Stderr();
  EXPECT_EQ(history(server), listed);
}

}  // namespace
