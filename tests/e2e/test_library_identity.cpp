// The library knows itself, seen from outside against a real tavri-server:
// an album root on a disk that is not there (a small tmpfs, bind-mounted on
// the root in a private mount namespace of this test process, so that its
// files survive an unmount) is never made or reconciled while the catalogue
// knows files, uploads are refused and `--check` says why; once the disk is
// back the server goes on by itself. An older library without a marker is
// adopted with its history and digests; a root change to another library's
// folder opens that library, and back. Skipped where no mount namespace can
// be made (not root).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/plugged_disk.h"
#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

std::string sh_out(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "re")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string md5_of(const std::string& path) { return sh_out("md5sum < '" + path + "'").substr(0, 32); }

// The id in the marker of a data folder; empty when there is none.
std::string marker_id(const std::string& data_dir) {
  const std::string text = tserver_read_file(data_dir + "/.tavri-library");
  const std::string head = "{\"library\":\"";
  if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + 32) return {};
  return text.substr(head.size(), 32);
}

struct Row {
  std::string md5;
  std::string from_user;
  long long removed_ms = 0;
};

// owner/access/album/name -> row, read from the catalogue file `path`.
std::map<std::string, Row> read_rows(const std::string& path) {
  std::map<std::string, Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT owner, access, album, name, md5, from_user, removed_ms FROM files", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto text = [st](int i) {
          const unsigned char* t = sqlite3_column_text(st, i);
          return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        rows[text(0) + "/" + text(1) + "/" + text(2) + "/" + text(3)] = {text(4), text(5), sqlite3_column_int64(st, 6)};
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

std::string meta_library_id(const std::string& path) {
  std::string id;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='library_id'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return id;
}

TServerOptions options(bool with_root = true) {
  TServerOptions o;
  o.with_root = with_root;
  // No thumbnails (they are not what these tests are about); backups end soon.
  o.env.emplace_back("PATH", "/nonexistent-tavri-bin");
  o.env.emplace_back("TAVRI_BENCH_BACKUP_QUIET_MS", "300");
  return o;
}

// Uploads `count` files named <prefix>N.jpg into user u1's private `album`.
void push_files(const TServer& s, const std::string& album, const std::string& prefix, int count, int seed) {
  for (int i = 0; i < count; ++i) {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    const std::string body = random_bytes(20000 + i, seed + i);
    ASSERT_TRUE(c.SendHeaders(
        tclient_push_headers(s.token(), "u1", "private", album, prefix + std::to_string(i) + ".jpg", body.size())));
    ASSERT_TRUE(c.SendRaw(body));
    c.ShutdownWrite();
    c.WaitClosed();
  }
}

std::string lsn(const TServer& s, const std::string& album) {
  const std::string answer =
      tclient_ask(s, "lsn", {{"user", "u1"}, {"owner", "u1"}, {"access", "private"}, {"dir", album}});
  const size_t at = answer.find("count:");
  return at == std::string::npos ? std::string() : answer.substr(at + 6, answer.find('\r', at) - at - 6);
}

// Waits until the catalogue file `path` has `count` rows, each with a digest.
bool wait_rows(const std::string& path, size_t count) {
  return wait_for(
      [&] {
        const auto rows = read_rows(path);
        if (rows.size() != count) return false;
        for (const auto& r : rows) {
          if (r.second.md5.empty()) return false;
        }
        return true;
      },
      30);
}

std::string missing_text(const std::string& root) {
  return "The album folder " + root + " is not there (is the disk connected?)";
}

}  // namespace

TEST(LibraryIdentityE2E, ADiskThatIsNotThereIsNeverWrittenAndTheServerGoesOnWhenItIsBack) {
  if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace here (needs root)";
  TServer s(options());
  PluggedDisk disk(s.base() + "/disk", s.root());
  ASSERT_TRUE(disk.made() && disk.connect());

  ASSERT_TRUE(s.start()) << s.Stderr();
  push_files(s, "Trip", "IMG_", 5, 10);
  ASSERT_EQ(lsn(s, "Trip"), "5");
  const std::string id = marker_id(s.data_dir());
  ASSERT_EQ(id.size(), 32u);
  const std::string catalogue = s.app_data() + "/catalogue-" + id + ".sqlite";
  ASSERT_TRUE(wait_rows(catalogue, 5)) << s.Stderr();
  EXPECT_EQ(s.Terminate(), 0);
  const std::string cfg = tserver_read_file(s.app_data() + "/cfg.txt");
  EXPECT_NE(cfg.find("\"library\":\"" + id + "\""), std::string::npos) << cfg;

  // The disk goes; the server starts without it.
  ASSERT_TRUE(disk.disconnect());
  ASSERT_TRUE(s.start()) << s.Stderr();
  ASSERT_TRUE(s.WaitForStderr(missing_text(s.root()), 10000)) << s.Stderr();
  TClient c;
  ASSERT_TRUE(c.Connect(s.port()));
  const std::string body = random_bytes(30000, 99);
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(s.token(), "u1", "private", "Trip", "late.jpg", body.size())));
  c.SendRaw(body);
  c.ShutdownWrite();
  EXPECT_TRUE(c.WaitClosed()) << "a refused upload ends its connection";
  ASSERT_TRUE(s.WaitForStderr("upload refused", 10000)) << s.Stderr();
  // Logged once, however many phones try.
  push_files(s, "Trip", "again_", 2, 50);
  const std::string err = s.Stderr();
  EXPECT_EQ(err.find("upload refused"), err.rfind("upload refused")) << err;
  EXPECT_EQ(err.find("removed outside the program"), std::string::npos) << err;
  EXPECT_EQ(err.find("catalogue reconciled"), std::string::npos) << err;
  EXPECT_TRUE(names_in(s.root()).empty()) << "something was made on the folder below the disk";
  EXPECT_EQ(tserver_read_file(s.app_data() + "/cfg.txt"), cfg);
  for (const auto& r : read_rows(catalogue)) EXPECT_EQ(r.second.removed_ms, 0) << r.first;

  const TRunResult check = s.Run({"--check"}, 60000);
  EXPECT_EQ(check.status, 2) << check.out << check.err;
  EXPECT_NE(check.err.find(missing_text(s.root())), std::string::npos) << check.err;
  EXPECT_TRUE(names_in(s.root()).empty());

  // The disk is back, with the same files: the server takes it up by itself.
  ASSERT_TRUE(disk.connect());
  ASSERT_TRUE(s.WaitForStderr("catalogue reconciled: 5 files", 10000)) << s.Stderr();
  push_files(s, "Trip", "late_", 1, 70);
  EXPECT_EQ(lsn(s, "Trip"), "6");
  EXPECT_TRUE(wait_rows(catalogue, 6)) << s.Stderr();
  for (const auto& r : read_rows(catalogue)) EXPECT_EQ(r.second.removed_ms, 0) << r.first;
  EXPECT_EQ(s.Stderr().find("removed outside the program (found"), std::string::npos) << s.Stderr();
  EXPECT_EQ(s.Terminate(), 0);
  const TRunResult whole = s.Run({"--check"}, 60000);
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_NE(whole.out.find("check: 6 files, 0 damaged, 0 removed"), std::string::npos) << whole.out;
}

// The disk is unplugged while the server runs: the first upload that would
// make a folder finds the library gone; nothing is made in the folder the
// disk leaves behind, and the server takes the disk up again when it is back.
TEST(LibraryIdentityE2E, ADiskUnpluggedWhileServedIsNeverWrittenBelow) {
  if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace here (needs root)";
  TServer s(options());
  PluggedDisk disk(s.base() + "/disk", s.root());
  ASSERT_TRUE(disk.made() && disk.connect());
  ASSERT_TRUE(s.start()) << s.Stderr();
  push_files(s, "Trip", "IMG_", 3, 10);
  ASSERT_EQ(lsn(s, "Trip"), "3");
  const std::string catalogue = s.app_data() + "/catalogue-" + marker_id(s.data_dir()) + ".sqlite";
  ASSERT_TRUE(wait_rows(catalogue, 3)) << s.Stderr();

  ASSERT_TRUE(disk.disconnect());
  for (const char* album : {"Trip", "New album"}) {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    const std::string body = random_bytes(30000, 99);
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(s.token(), "u1", "private", album, "late.jpg", body.size())));
    c.SendRaw(body);
    c.ShutdownWrite();
    EXPECT_TRUE(c.WaitClosed()) << album;
  }
  ASSERT_TRUE(s.WaitForStderr(missing_text(s.root()), 10000)) << s.Stderr();
  EXPECT_TRUE(names_in(s.root()).empty()) << "something was made on the folder below the disk";
  for (const auto& r : read_rows(catalogue)) EXPECT_EQ(r.second.removed_ms, 0) << r.first;

  ASSERT_TRUE(disk.connect());
  ASSERT_TRUE(s.WaitForStderr("The album folder " + s.root() + " is back", 10000)) << s.Stderr();
  push_files(s, "New album", "back_", 1, 70);
  EXPECT_EQ(lsn(s, "New album"), "1");
  EXPECT_EQ(lsn(s, "Trip"), "3");
  EXPECT_TRUE(wait_rows(catalogue, 4)) << s.Stderr();
  EXPECT_EQ(s.Stderr().find("removed outside the program (found"), std::string::npos) << s.Stderr();
  EXPECT_EQ(s.Terminate(), 0);
}

TEST(LibraryIdentityE2E, AnOlderLibraryWithoutAMarkerIsAdoptedWithItsHistoryAndDigests) {
  if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
  TServer s(options());
  ASSERT_TRUE(s.start()) << s.Stderr();
  push_files(s, "Old", "IMG_", 3, 200);
  ASSERT_TRUE(s.WaitForStderr("backup ended: user \"u1\"", 30000)) << s.Stderr();
  const std::string first_id = marker_id(s.data_dir());
  const std::string catalogue = s.app_data() + "/catalogue-" + first_id + ".sqlite";
  ASSERT_TRUE(wait_rows(catalogue, 3)) << s.Stderr();
  EXPECT_EQ(s.Terminate(), 0);
  const auto rows_before = read_rows(catalogue);
  const std::string history_before = s.Run({"--history"}).out;
  ASSERT_NE(history_before.find("user u1"), std::string::npos) << history_before;

  // As an older program left it: no marker, no id in cfg.txt or the
  // catalogue, the catalogue named by the root.
  const std::string older =
      s.app_data() + "/catalogue-" + sh_out("printf %s '" + s.root() + "' | md5sum").substr(0, 16) + ".sqlite";
  ASSERT_EQ(::unlink((s.data_dir() + "/.tavri-library").c_str()), 0);
  ASSERT_EQ(
      std::system(("sqlite3 '" + catalogue + "' 'DROP TABLE meta' && mv '" + catalogue + "' '" + older + "'").c_str()),
      0);
  {
    FILE* f = std::fopen((s.app_data() + "/cfg.txt").c_str(), "we");
    ASSERT_NE(f, nullptr);
    std::fputs(("{\"root\":\"" + s.root() + "\"}").c_str(), f);
    ASSERT_EQ(std::fclose(f), 0);
  }

  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string id = marker_id(s.data_dir());
  ASSERT_EQ(id.size(), 32u);
  EXPECT_NE(id, first_id) << "a new id";
  const std::string adopted = s.app_data() + "/catalogue-" + id + ".sqlite";
  EXPECT_TRUE(wait_for(
      [&] { return s.Stderr().find("catalogue reconciled: 3 files, 0 digests taken") != std::string::npos; }, 30))
      << s.Stderr();
  EXPECT_EQ(s.Terminate(), 0);
  struct stat st;
  EXPECT_NE(::stat(older.c_str(), &st), 0) << "the old catalogue was renamed";
  EXPECT_EQ(tserver_read_file(s.app_data() + "/cfg.txt"), "{\"root\":\"" + s.root() + "\",\"library\":\"" + id + "\"}");
  EXPECT_EQ(meta_library_id(adopted), id);
  const auto rows = read_rows(adopted);
  ASSERT_EQ(rows.size(), rows_before.size());
  for (const auto& r : rows_before) {
    ASSERT_EQ(rows.count(r.first), 1u) << r.first;
    EXPECT_EQ(rows.at(r.first).md5, r.second.md5) << r.first;
    const std::string name = r.first.substr(r.first.rfind('/') + 1);
    EXPECT_EQ(r.second.md5, md5_of(s.data_dir() + "/u1/private/Old/raw/" + name)) << r.first;
    EXPECT_EQ(rows.at(r.first).from_user, "u1") << "who sent it is kept: " << r.first;
  }
  EXPECT_EQ(s.Run({"--history"}).out, history_before);
}

TEST(LibraryIdentityE2E, ARootChangeToAnotherLibrarysFolderOpensThatLibraryAndBack) {
  if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
  // Another computer's library, on a folder this one is then given.
  TServer other(options());
  ASSERT_TRUE(other.start()) << other.Stderr();
  push_files(other, "Theirs", "B_", 2, 300);
  EXPECT_EQ(other.Terminate(), 0);
  const std::string other_id = marker_id(other.data_dir());
  ASSERT_EQ(other_id.size(), 32u);

  // This computer's library; the root comes from cfg.txt, as --root leaves it.
  TServer s(options(false));
  ASSERT_EQ(std::system(("mkdir -p '" + s.app_data() + "'").c_str()), 0);
  {
    FILE* f = std::fopen((s.app_data() + "/cfg.txt").c_str(), "we");
    ASSERT_NE(f, nullptr);
    std::fputs(("{\"root\":\"" + s.root() + "\"}").c_str(), f);
    ASSERT_EQ(std::fclose(f), 0);
  }
  ASSERT_TRUE(s.start()) << s.Stderr();
  push_files(s, "Mine", "A_", 3, 400);
  ASSERT_TRUE(s.WaitForStderr("backup ended: user \"u1\"", 30000)) << s.Stderr();
  const std::string id = marker_id(s.data_dir());
  const std::string mine = s.app_data() + "/catalogue-" + id + ".sqlite";
  ASSERT_TRUE(wait_rows(mine, 3)) << s.Stderr();
  EXPECT_EQ(s.Terminate(), 0);
  const std::string my_history = s.Run({"--history"}).out;
  ASSERT_NE(my_history.find("user u1"), std::string::npos) << my_history;

  // To the other library's folder: its own catalogue, made from its disk.
  TRunResult change = s.Run({"--root", other.root(), "--history"});
  EXPECT_EQ(change.status, 0) << change.err;
  EXPECT_NE(change.out.find("no backups yet"), std::string::npos) << "not this library's history: " << change.out;
  EXPECT_NE(tserver_read_file(s.app_data() + "/cfg.txt").find("\"library\":\"" + other_id + "\""), std::string::npos);
  ASSERT_TRUE(s.start()) << s.Stderr();
  ASSERT_TRUE(s.WaitForStderr("catalogue reconciled: 2 files, 2 digests taken, 0 removed", 30000)) << s.Stderr();
  EXPECT_EQ(lsn(s, "Theirs"), "2");
  const std::string none = lsn(s, "Mine");
  EXPECT_TRUE(none.empty() || none == "0") << none;
  EXPECT_EQ(names_in(other.data_dir() + "/u1/private"), std::vector<std::string>{"Theirs"});
  EXPECT_EQ(s.Terminate(), 0);
  const auto theirs = read_rows(s.app_data() + "/catalogue-" + other_id + ".sqlite");
  EXPECT_EQ(theirs.size(), 2u);
  for (const auto& r : theirs) EXPECT_EQ(r.first.find("Mine"), std::string::npos) << r.first;
  EXPECT_EQ(marker_id(other.data_dir()), other_id) << "its marker stays its own";

  // And back: this library as it was, nothing of it marked removed.
  change = s.Run({"--root", s.root(), "--history"});
  EXPECT_EQ(change.status, 0) << change.err;
  EXPECT_EQ(change.out, my_history);
  ASSERT_TRUE(s.start()) << s.Stderr();
  ASSERT_TRUE(s.WaitForStderr("catalogue reconciled: 3 files, 0 digests taken, 0 removed", 30000)) << s.Stderr();
  EXPECT_EQ(lsn(s, "Mine"), "3");
  EXPECT_EQ(s.Terminate(), 0);
  const auto rows = read_rows(mine);
  EXPECT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.second.removed_ms, 0) << r.first;
    EXPECT_EQ(r.second.from_user, "u1") << r.first;
  }
}
