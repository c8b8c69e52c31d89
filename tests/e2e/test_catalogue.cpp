// The catalogue against a real tavri-server: digests of uploads, "fi" from
// the catalogue, `tavri-server --check` finding damage, edits and removals, a
// lost or garbled catalogue rebuilt, rows after a kill, and --history.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"

namespace {

// `text` as one shell word.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The digest as the system's md5sum computes it.
std::string md5sum(const std::string& path) {
  std::string out;
  if (FILE* p = popen(("md5sum < " + quoted(path)).c_str(), "re")) {
    char digest[33] = {};
    if (fread(digest, 1, 32, p) == 32) out = digest;
    pclose(p);
  }
  return out;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

// The one catalogue-*.sqlite in the application data folder; empty when none.
std::string catalogue_file(const TServer& s) {
  std::string found;
  if (DIR* d = opendir(s.app_data().c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("catalogue-", 0) == 0 && n.size() > 7 && n.compare(n.size() - 7, 7, ".sqlite") == 0) {
        found = s.app_data() + "/" + n;
      }
    }
    closedir(d);
  }
  return found;
}

std::vector<std::string> names_with(const std::string& dir, const std::string& part) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).find(part) != std::string::npos) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

struct Row {
  std::string md5;
  std::string from_user;
  std::string from_address;
  long long arrived_ms = 0;
  long long size = 0;
  long long damaged_ms = 0;
};

// The catalogue's rows by "owner/access/album/name", read with SQLite on a
// read-only connection of the test's own.
std::map<std::string, Row> read_rows(const std::string& path) {
  std::map<std::string, Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "SELECT owner, access, album, name, md5, from_user, from_address, arrived_ms, size, damaged_ms"
            " FROM files",
            -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto col = [&](int i) {
          const unsigned char* t = sqlite3_column_text(st, i);
          return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        Row r{col(4),
              col(5),
              col(6),
              sqlite3_column_int64(st, 7),
              sqlite3_column_int64(st, 8),
              sqlite3_column_int64(st, 9)};
        rows[col(0) + "/" + col(1) + "/" + col(2) + "/" + col(3)] = r;
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

std::string integrity(const std::string& path) {
  std::string out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// "owner/access/album/name" -> "owner/access/album/raw/name".
std::string raw_of(const std::string& key) {
  const size_t slash = key.rfind('/');
  return key.substr(0, slash) + "/raw" + key.substr(slash);
}

// Waits until the catalogue has a row for each of `keys` whose digest is the
// file's md5sum now.
bool wait_rows(const TServer& s, const std::vector<std::string>& keys, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    const std::string cat = catalogue_file(s);
    if (!cat.empty()) {
      std::map<std::string, Row> rows = read_rows(cat);
      bool all = true;
      for (const std::string& k : keys) {
        auto it = rows.find(k);
        if (it == rows.end() || it->second.md5 != md5sum(s.data_dir() + "/" + raw_of(k))) {
          all = false;
          break;
        }
      }
      if (all) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Changes bytes of `path` in place and gives it back its size and times, as a
// bad sector or a stray write would leave it.
// The bytes changed are in the middle of the file.
void rot_in_place(const std::string& path, const std::string& scratch) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  ASSERT_GT(st.st_size, 100);
  ASSERT_EQ(sh("cp -p " + quoted(path) + " " + quoted(scratch) + " && printf 'XYZ' | dd of=" + quoted(path) +
               " bs=1 seek=" + std::to_string(st.st_size / 2) + " conv=notrunc status=none && touch -r " +
               quoted(scratch) + " " + quoted(path)),
            0);
}

// Cuts `path` to `size` bytes and gives it back its times, as a crash, a
// sync tool or a disk error may leave it.
void cut_keeping_time(const std::string& path, off_t size) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  ASSERT_GT(st.st_size, size);
  ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// How many lines of `log` contain `part`.
size_t lines_with(const std::string& log, const std::string& part) {
  size_t n = 0;
  size_t at = 0;
  while ((at = log.find(part, at)) != std::string::npos) {
    ++n;
    at += part.size();
  }
  return n;
}

// The ended checks of the catalogue as "files/damaged/removed", oldest first.
std::vector<std::string> ended_checks(const std::string& path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT files, damaged, removed FROM checks WHERE ended_ms != 0 ORDER BY id", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        out.push_back(std::to_string(sqlite3_column_int(st, 0)) + "/" + std::to_string(sqlite3_column_int(st, 1)) +
                      "/" + std::to_string(sqlite3_column_int(st, 2)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

class CatalogueE2E : public ::testing::Test {
 protected:
  explicit CatalogueE2E(TServerOptions options = TServerOptions()) : server_(std::move(options)) {}
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.Terminate(), 0);
    }
  }
  // Uploads `body` as user/private/album/name on one connection and waits
  // until the stored file is complete.
  void upload(const std::string& user, const std::string& album, const std::string& name, const std::string& body) {
    TClient c;
    ASSERT_TRUE(c.Connect(server_.port()));
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(server_.token(), user, "private", album, name, body.size())));
    ASSERT_TRUE(c.SendRaw(body));
    const std::string path = server_.data_dir() + "/" + user + "/private/" + album + "/raw/" + name;
    struct stat st;
    for (int i = 0; i < 300 && (stat(path.c_str(), &st) != 0 || st.st_size != static_cast<off_t>(body.size())); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    c.Close();
  }
  std::string fi(const std::string& owner, const std::string& album, const std::string& name) {
    return tclient_ask(server_, "fi",
                       {{"user", "asker"}, {"access", "private"}, {"owner", owner}, {"dir", album}, {"fname", name}});
  }
  std::string raw(const std::string& owner, const std::string& album, const std::string& name) {
    return server_.data_dir() + "/" + owner + "/private/" + album + "/raw/" + name;
  }
  TServer server_;
};

// A server whose files are due for the scheduled check after a fraction of
// a second instead of 30 days.
TServerOptions short_check_period() {
  TServerOptions o;
  o.env = {{"TAVRI_TEST_CHECK_PERIOD_MS", "300"}};
  return o;
}

class ScheduledCheckE2E : public CatalogueE2E {
 protected:
  ScheduledCheckE2E() : CatalogueE2E(short_check_period()) {}
};

// The running server reads its files again by itself: a file damaged in
// place is logged as damaged (and --check beside it agrees), an edit is not,
// a removal is logged once; the damaged file and its thumbnail stay as found.
TEST_F(ScheduledCheckE2E, TheRunningServerFindsDamageByItself) {
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  const std::vector<std::string> names = {"rot.jpg", "edit.jpg", "gone.jpg", "fine.jpg"};
  std::vector<std::string> keys;
  // A real picture, so that it has a thumbnail.
  const std::string picture = make_jpeg(server_.base() + "/tmp", 320, 240, "picture.jpg");
  ASSERT_FALSE(picture.empty());
  for (size_t i = 0; i < names.size(); ++i) {
    upload("zed", "Home", names[i],
           i == 0 ? tserver_read_file(picture) : random_bytes(120000 + i * 10, 90 + static_cast<uint32_t>(i)));
    keys.push_back("zed/private/Home/" + names[i]);
  }
  ASSERT_TRUE(wait_rows(server_, keys, 30000)) << server_.Stderr();
  const std::string thumb = server_.data_dir() + "/zed/private/Home/thumb/rot.jpg.jpg";
  struct stat st;
  for (int i = 0; i < 300 && stat(thumb.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(stat(thumb.c_str(), &st), 0) << "no thumbnail " << thumb;
  // Rounds run while the files are whole: nothing is reported.
  ASSERT_TRUE(server_.WaitForStderr("scheduled check ended: ", 30000)) << server_.Stderr();
  EXPECT_EQ(server_.Stderr().find("damaged: "), std::string::npos) << server_.Stderr();

  const std::string rot = raw("zed", "Home", "rot.jpg");
  rot_in_place(rot, server_.base() + "/ref");
  const std::string rotted = tserver_read_file(rot);
  const std::string edit = raw("zed", "Home", "edit.jpg");
  ASSERT_EQ(sh("printf 'edited' | dd of=" + quoted(edit) + " bs=1 seek=100 conv=notrunc status=none && touch -d " +
               "'2021-05-06' " + quoted(edit)),
            0);
  ASSERT_EQ(unlink(raw("zed", "Home", "gone.jpg").c_str()), 0);

  ASSERT_TRUE(server_.WaitForStderr("damaged: zed/private/Home/rot.jpg: damaged since ", 30000)) << server_.Stderr();
  ASSERT_TRUE(server_.WaitForStderr("removed: zed/private/Home/gone.jpg: removed outside the program", 30000))
      << server_.Stderr();
  // --check beside the running server names the same file.
  TRunResult r = server_.Run({"--check"}, 60000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("damaged: zed/private/Home/rot.jpg: damaged since "), std::string::npos) << r.out;

  // Later rounds: the removal was told once, the edit never.
  const size_t rounds = lines_with(server_.Stderr(), "scheduled check ended: ");
  for (int i = 0; i < 300 && lines_with(server_.Stderr(), "scheduled check ended: ") < rounds + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string log = server_.Stderr();
  EXPECT_GE(lines_with(log, "scheduled check ended: "), rounds + 2) << log;
  EXPECT_EQ(lines_with(log, "removed: zed/private/Home/gone.jpg"), 1u) << log;
  EXPECT_EQ(log.find("edit.jpg: damaged"), std::string::npos) << log;
  EXPECT_EQ(log.find("fine.jpg: damaged"), std::string::npos) << log;
  EXPECT_EQ(tserver_read_file(rot), rotted);
  EXPECT_EQ(stat(thumb.c_str(), &st), 0) << "the damaged picture's thumbnail is kept";
  // Each round is kept with what it found: the damage in each since, the
  // removal in one.
  const std::vector<std::string> checks = ended_checks(catalogue_file(server_));
  int damaged_rounds = 0;
  int removed = 0;
  for (const std::string& c : checks) {
    int files = 0, d = 0, rm = 0;
    ASSERT_EQ(std::sscanf(c.c_str(), "%d/%d/%d", &files, &d, &rm), 3) << c;
    if (d > 0) ++damaged_rounds;
    removed += rm;
  }
  EXPECT_GE(damaged_rounds, 2) << ::testing::PrintToString(checks);
  EXPECT_EQ(removed, 1) << ::testing::PrintToString(checks);
}

// A file cut short and one cut to 0 bytes, their times kept, are damage the
// running server's check finds by itself, while an edit (a new time and
// size) is no alarm; --check beside it names both, and after a restart their
// rows keep the digests of what arrived: the damage is told again, not
// learnt as new digests.
TEST_F(ScheduledCheckE2E, AFileCutShortOrEmptiedIsDamageNotAnEdit) {
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  const std::vector<std::string> names = {"short.jpg", "empty.mov", "edit.jpg", "fine.jpg"};
  std::vector<std::string> keys;
  for (size_t i = 0; i < names.size(); ++i) {
    upload("kay", "Home", names[i], random_bytes(150000 + i * 10, 300 + static_cast<uint32_t>(i)));
    keys.push_back("kay/private/Home/" + names[i]);
  }
  ASSERT_TRUE(wait_rows(server_, keys, 30000)) << server_.Stderr();
  ASSERT_TRUE(server_.WaitForStderr("scheduled check ended: ", 30000)) << server_.Stderr();
  const std::map<std::string, Row> good = read_rows(catalogue_file(server_));

  cut_keeping_time(raw("kay", "Home", "short.jpg"), 60000);
  cut_keeping_time(raw("kay", "Home", "empty.mov"), 0);
  const std::string edit = raw("kay", "Home", "edit.jpg");
  ASSERT_EQ(sh("printf 'more' >> " + quoted(edit) + " && touch -d '2021-05-06' " + quoted(edit)), 0);

  for (const char* name : {"short.jpg", "empty.mov"}) {
    EXPECT_TRUE(server_.WaitForStderr(std::string("damaged: kay/private/Home/") + name + ": damaged since ", 30000))
        << name << "\n"
        << server_.Stderr();
  }
  TRunResult r = server_.Run({"--check"}, 60000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("damaged: kay/private/Home/short.jpg: damaged since "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("damaged: kay/private/Home/empty.mov: damaged since "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("check: 4 files, 2 damaged, 0 removed"), std::string::npos) << r.out;
  // "fi" answers what is stored now; the row keeps the digest of what arrived.
  EXPECT_EQ(fi("kay", "Home", "short.jpg"),
            "md5:" + md5sum(raw("kay", "Home", "short.jpg")) + "\r\nflen:60000\r\n\r\n");

  ASSERT_TRUE(server_.Restart(SIGTERM)) << server_.Stderr();
  ASSERT_TRUE(server_.WaitForStderr("catalogue reconciled: ", 30000)) << server_.Stderr();
  for (const char* name : {"short.jpg", "empty.mov"}) {
    EXPECT_TRUE(server_.WaitForStderr(std::string("damaged: kay/private/Home/") + name + ": damaged since ", 30000))
        << name << "\n"
        << server_.Stderr();
  }
  // A few rounds of the check after the restart.
  const size_t rounds = lines_with(server_.Stderr(), "scheduled check ended: ");
  for (int i = 0; i < 300 && lines_with(server_.Stderr(), "scheduled check ended: ") < rounds + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(fi("kay", "Home", "empty.mov"), "md5:d41d8cd98f00b204e9800998ecf8427e\r\nflen:0\r\n\r\n");
  const std::map<std::string, Row> rows = read_rows(catalogue_file(server_));
  for (const char* name : {"short.jpg", "empty.mov"}) {
    SCOPED_TRACE(name);
    const std::string key = std::string("kay/private/Home/") + name;
    ASSERT_EQ(rows.count(key), 1u);
    EXPECT_EQ(rows.at(key).md5, good.at(key).md5);
    EXPECT_EQ(rows.at(key).size, good.at(key).size);
    EXPECT_NE(rows.at(key).damaged_ms, 0);
  }
  EXPECT_EQ(rows.at("kay/private/Home/edit.jpg").md5, md5sum(edit));
  EXPECT_EQ(rows.at("kay/private/Home/edit.jpg").damaged_ms, 0);
  const std::string log = server_.AllStderr();
  EXPECT_EQ(log.find("edit.jpg: damaged"), std::string::npos) << log;
  EXPECT_EQ(log.find("fine.jpg: damaged"), std::string::npos) << log;
}

// --check-every: a number of days or off, kept in cfg.txt; anything else is
// refused with nothing changed.
TEST_F(CatalogueE2E, CheckEveryIsKeptInTheConfiguration) {
  struct Case {
    const char* value;
    int status;
    const char* in_cfg;  // null: no check_every_days member
  };
  const Case cases[] = {{"7", 0, "\"check_every_days\":7"},  {"off", 0, "\"check_every_days\":0"},
                        {"0", 1, "\"check_every_days\":0"},  {"x", 1, "\"check_every_days\":0"},
                        {"-3", 1, "\"check_every_days\":0"}, {"30", 0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TRunResult r = server_.Run({"--check-every", c.value, "--history"}, 30000);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string cfg = tserver_read_file(server_.app_data() + "/cfg.txt");
    if (c.in_cfg != nullptr) {
      EXPECT_NE(cfg.find(c.in_cfg), std::string::npos) << cfg;
    } else {
      EXPECT_EQ(cfg.find("check_every_days"), std::string::npos) << cfg;
    }
  }
}

// A restart with catalogued files: the index comes from the catalogue before
// the disk is walked, only what changed while the server was stopped is read
// again, and the answers are those of the files as they are.
TEST_F(CatalogueE2E, ARestartTakesTheIndexFromTheCatalogue) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed for the video";
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  const std::string clip = make_mp4(server_.base() + "/tmp", 3.0, "clip.mp4");
  ASSERT_FALSE(clip.empty());
  upload("uma", "Trip", "clip.mp4", tserver_read_file(clip));
  for (int i = 0; i < 4; ++i) upload("uma", "Trip", "p" + std::to_string(i) + ".jpg", random_bytes(9000 + i, 7 + i));
  std::vector<std::string> keys = {"uma/private/Trip/clip.mp4"};
  for (int i = 0; i < 4; ++i) keys.push_back("uma/private/Trip/p" + std::to_string(i) + ".jpg");
  ASSERT_TRUE(wait_rows(server_, keys, 30000)) << server_.Stderr();
  EXPECT_EQ(server_.Terminate(), 0);

  // While stopped: one picture edited, one removed.
  ASSERT_EQ(sh("printf 'new' >> " + quoted(raw("uma", "Trip", "p1.jpg"))), 0);
  ASSERT_EQ(unlink(raw("uma", "Trip", "p2.jpg").c_str()), 0);

  ASSERT_TRUE(server_.start()) << server_.Stderr();
  ASSERT_TRUE(server_.WaitForStderr("index loaded from the catalogue: 5 files", 30000)) << server_.Stderr();
  const THeaders album = {{"user", "uma"}, {"access", "private"}, {"dir", "Trip"}};
  const std::string listing = tclient_ask(server_, "ls", album);
  EXPECT_NE(listing.find("clip.mp4,3,"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("p2.jpg"), std::string::npos) << listing;
  ASSERT_TRUE(
      server_.WaitForStderr("catalogue reconciled: 4 files, 1 digests taken, 1 removed outside the program", 30000))
      << server_.Stderr();
  // The main thread writes each problem's line from a queued signal, so it
  // may follow the catalogue thread's summary.
  const std::string removed = "removed: uma/private/Trip/p2.jpg: removed outside the program";
  EXPECT_TRUE(server_.WaitForStderr(removed, 30000)) << server_.Stderr();
  EXPECT_EQ(lines_with(server_.Stderr(), removed), 1u) << server_.Stderr();
  EXPECT_TRUE(wait_rows(server_, {"uma/private/Trip/p1.jpg"}, 10000));
  EXPECT_EQ(server_.Terminate(), 0);
  TRunResult r = server_.Run({"--check"}, 60000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("check: 4 files, 0 damaged, 0 removed"), std::string::npos) << r.out;
}

TEST_F(CatalogueE2E, UploadsGetTheirDigestAndFiAnswersMd5sum) {
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  const std::vector<std::pair<std::string, size_t>> files = {
      {"IMG_1.JPG", 300000}, {"clip.MOV", 2500000}, {"empty.png", 0}, {"odd name;'x.heic", 4097}};
  std::vector<std::string> keys;
  for (size_t i = 0; i < files.size(); ++i) {
    upload("ann", "Trip", files[i].first, random_bytes(files[i].second, 10 + static_cast<uint32_t>(i)));
    keys.push_back("ann/private/Trip/" + files[i].first);
  }
  ASSERT_TRUE(wait_rows(server_, keys, 30000)) << server_.Stderr();
  std::map<std::string, Row> rows = read_rows(catalogue_file(server_));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    const Row& r = rows[keys[i]];
    EXPECT_EQ(r.from_user, "ann");
    EXPECT_EQ(r.from_address, "127.0.0.1");
    EXPECT_GT(r.arrived_ms, 0);
    EXPECT_EQ(r.size, static_cast<long long>(files[i].second));
    const std::string want = "md5:" + md5sum(raw("ann", "Trip", files[i].first)) +
                             "\r\nflen:" + std::to_string(files[i].second) + "\r\n\r\n";
    // The first ask and the next one (from the catalogue) answer the same.
    EXPECT_EQ(fi("ann", "Trip", files[i].first), want);
    EXPECT_EQ(fi("ann", "Trip", files[i].first), want);
  }
  // Once recorded, "fi" answers from the catalogue without reading the
  // file: bytes changed under the same size, time and inode do not show.
  const std::string img = raw("ann", "Trip", "IMG_1.JPG");
  const std::string recorded = fi("ann", "Trip", "IMG_1.JPG");
  ASSERT_EQ(
      sh("cp -p " + quoted(img) + " " + quoted(server_.base() + "/ref") + " && printf 'Q' | dd of=" + quoted(img) +
         " bs=1 seek=99 conv=notrunc status=none && touch -r " + quoted(server_.base() + "/ref") + " " + quoted(img)),
      0);
  EXPECT_EQ(fi("ann", "Trip", "IMG_1.JPG"), recorded);
  EXPECT_NE(recorded, "md5:" + md5sum(img) + "\r\nflen:300000\r\n\r\n");

  // A file put there by hand, and then edited: "fi" follows the bytes.
  const std::string hand = server_.MakeRaw("ann", "private", "Trip") + "/by_hand.jpg";
  ASSERT_EQ(sh("head -c 70000 /dev/urandom > '" + hand + "'"), 0);
  EXPECT_EQ(fi("ann", "Trip", "by_hand.jpg"), "md5:" + md5sum(hand) + "\r\nflen:70000\r\n\r\n");
  ASSERT_EQ(sh("head -c 70000 /dev/urandom > '" + hand + "' && touch -d '2020-01-02 03:04:05' '" + hand + "'"), 0);
  EXPECT_EQ(fi("ann", "Trip", "by_hand.jpg"), "md5:" + md5sum(hand) + "\r\nflen:70000\r\n\r\n");
}

TEST_F(CatalogueE2E, CheckNamesDamageAndRemovalsButNotEdits) {
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  const std::vector<std::string> names = {"rot.jpg", "edit.jpg", "gone.mov", "fine.heic"};
  std::vector<std::string> keys;
  for (size_t i = 0; i < names.size(); ++i) {
    upload("bo", "Home", names[i], random_bytes(200000 + i * 1000, 40 + static_cast<uint32_t>(i)));
    keys.push_back("bo/private/Home/" + names[i]);
  }
  ASSERT_TRUE(wait_rows(server_, keys, 30000)) << server_.Stderr();

  // An untouched library is whole; the check may run beside the server.
  TRunResult whole = server_.Run({"--check"}, 60000);
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_NE(whole.out.find("check: 4 files, 0 damaged, 0 removed"), std::string::npos) << whole.out;
  EXPECT_EQ(server_.Terminate(), 0);

  const std::string rot = raw("bo", "Home", "rot.jpg");
  const std::string rotted_before = md5sum(rot);
  ASSERT_EQ(sh("cp -p '" + rot + "' '" + server_.base() + "/ref' && printf 'XYZ' | dd of='" + rot +
               "' bs=1 seek=5000 conv=notrunc status=none && touch -r '" + server_.base() + "/ref' '" + rot + "'"),
            0);
  const std::string rotted = tserver_read_file(rot);
  const std::string edit = raw("bo", "Home", "edit.jpg");
  ASSERT_EQ(sh("printf 'edited' | dd of='" + edit +
               "' bs=1 seek=100 conv=notrunc status=none && touch -d '2021-05-06' '" + edit + "'"),
            0);
  ASSERT_EQ(unlink(raw("bo", "Home", "gone.mov").c_str()), 0);

  TRunResult r = server_.Run({"--check"}, 60000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("damaged: bo/private/Home/rot.jpg: damaged since "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the phone may still have it"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("removed: bo/private/Home/gone.mov"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("edit.jpg"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("fine.heic"), std::string::npos) << r.out;
  // The damaged file is left exactly as it was found.
  EXPECT_EQ(tserver_read_file(rot), rotted);
  EXPECT_NE(md5sum(rot), rotted_before);

  // Damage stays reported; the removal was told once.
  TRunResult again = server_.Run({"--check"}, 60000);
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.out.find("damaged: bo/private/Home/rot.jpg"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("gone.mov"), std::string::npos) << again.out;

  // Once the check knows of the damage, "fi" reads the bytes again, so the
  // phone sees that they differ from its own copy.
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  EXPECT_EQ(fi("bo", "Home", "rot.jpg"), "md5:" + md5sum(rot) + "\r\nflen:200000\r\n\r\n");
  EXPECT_EQ(fi("bo", "Home", "edit.jpg"), "md5:" + md5sum(edit) + "\r\nflen:201000\r\n\r\n");
}

// Cut short or emptied while the server was stopped, the times kept: --check
// alone finds both; an edit with a new time and size is not named.
TEST_F(CatalogueE2E, CheckNamesFilesCutShortWhileTheServerWasStopped) {
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  const std::vector<std::string> names = {"short.heic", "empty.jpg", "edit.jpg"};
  std::vector<std::string> keys;
  for (size_t i = 0; i < names.size(); ++i) {
    upload("lu", "Cam", names[i], random_bytes(90000 + i * 10, 400 + static_cast<uint32_t>(i)));
    keys.push_back("lu/private/Cam/" + names[i]);
  }
  ASSERT_TRUE(wait_rows(server_, keys, 30000)) << server_.Stderr();
  EXPECT_EQ(server_.Terminate(), 0);
  const std::map<std::string, Row> good = read_rows(catalogue_file(server_));
  cut_keeping_time(raw("lu", "Cam", "short.heic"), 4096);
  cut_keeping_time(raw("lu", "Cam", "empty.jpg"), 0);
  const std::string edit = raw("lu", "Cam", "edit.jpg");
  ASSERT_EQ(sh("head -c 1000 " + quoted(edit) + " > " + quoted(edit + ".new") + " && mv " + quoted(edit + ".new") +
               " " + quoted(edit) + " && touch -d '2022-03-04' " + quoted(edit)),
            0);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    TRunResult r = server_.Run({"--check"}, 60000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("damaged: lu/private/Cam/short.heic: damaged since "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("damaged: lu/private/Cam/empty.jpg: damaged since "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("edit.jpg"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("check: 3 files, 2 damaged, 0 removed"), std::string::npos) << r.out;
    const std::map<std::string, Row> rows = read_rows(catalogue_file(server_));
    EXPECT_EQ(rows.at("lu/private/Cam/short.heic").md5, good.at("lu/private/Cam/short.heic").md5);
    EXPECT_EQ(rows.at("lu/private/Cam/empty.jpg").md5, good.at("lu/private/Cam/empty.jpg").md5);
    EXPECT_EQ(rows.at("lu/private/Cam/edit.jpg").md5, md5sum(edit));
  }
}

// Without a library yet (no data folder, or no catalogue), --check cannot
// run: status 2, a line on standard error, and nothing made.
TEST(CatalogueCheckE2E, CheckWithoutALibraryMakesNothing) {
  enum class Home { kFresh, kRootWithoutDataFolder };
  for (Home home : {Home::kFresh, Home::kRootWithoutDataFolder}) {
    SCOPED_TRACE(static_cast<int>(home));
    TServerOptions o;
    o.with_root = false;
    TServer s(o);
    std::string data = s.app_data() + "/kelpbox_data";
    std::string cfg;
    if (home != Home::kFresh) {
      ASSERT_EQ(sh("mkdir -p " + quoted(s.app_data()) + " " + quoted(s.root())), 0);
      cfg = "{\"root\":\"" + s.root() + "\"}";
      FILE* f = std::fopen((s.app_data() + "/cfg.txt").c_str(), "we");
      ASSERT_NE(f, nullptr);
      const bool written = std::fputs(cfg.c_str(), f) >= 0;
      ASSERT_EQ(std::fclose(f), 0);
      ASSERT_TRUE(written);
      data = s.data_dir();
    }

    TRunResult r = s.Run({"--check"}, 60000);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot check"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("check: "), std::string::npos) << r.out;
    // Reading the history, or asking for a restore, makes nothing either.
    TRunResult history = s.Run({"--history"}, 30000);
    EXPECT_EQ(history.status, 0) << history.err;
    EXPECT_NE(history.out.find("no backups yet"), std::string::npos) << history.out;
    struct stat st;
    EXPECT_NE(stat(data.c_str(), &st), 0) << data;
    EXPECT_EQ(catalogue_file(s), "");
    EXPECT_EQ(tserver_read_file(s.app_data() + "/cfg.txt"), cfg);
  }
}

TEST_F(CatalogueE2E, CheckCannotRunWithoutTheDataFolder) {
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  EXPECT_EQ(server_.Terminate(), 0);
  // A file where the data folder should be: nothing can be checked.
  ASSERT_EQ(sh("rm -rf '" + server_.data_dir() + "' && echo x > '" + server_.data_dir() + "'"), 0);
  TRunResult r = server_.Run({"--check"}, 60000);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
}

TEST_F(CatalogueE2E, ALostOrGarbledCatalogueIsRebuiltAndTheCheckPasses) {
  for (const char* how : {"deleted", "garbage", "truncated"}) {
    SCOPED_TRACE(how);
    TServer s;
    ASSERT_TRUE(s.start()) << s.Stderr();
    std::vector<std::string> keys;
    for (int i = 0; i < 5; ++i) {
      const std::string name = "p" + std::to_string(i) + ".jpg";
      TClient c;
      ASSERT_TRUE(c.Connect(s.port()));
      const std::string body = random_bytes(50000 + i, 70 + i);
      ASSERT_TRUE(c.SendHeaders(tclient_push_headers(s.token(), "cy", "private", "A", name, body.size())));
      ASSERT_TRUE(c.SendRaw(body));
      keys.push_back("cy/private/A/" + name);
    }
    ASSERT_TRUE(wait_rows(s, keys, 30000)) << s.Stderr();
    EXPECT_EQ(s.Terminate(), 0);
    const std::string cat = catalogue_file(s);
    ASSERT_FALSE(cat.empty());
    const std::string what = how;
    if (what == "deleted") {
      ASSERT_EQ(unlink(cat.c_str()), 0);
    } else if (what == "garbage") {
      ASSERT_EQ(sh("head -c 100000 /dev/urandom > '" + cat + "'"), 0);
    } else {
      ASSERT_EQ(truncate(cat.c_str(), 3000), 0);
    }

    ASSERT_TRUE(s.start()) << s.Stderr();
    // It serves at once: "fi" answers while the catalogue is rebuilt.
    const std::string p0 = s.data_dir() + "/cy/private/A/raw/p0.jpg";
    EXPECT_EQ(tclient_ask(s, "fi", {{"access", "private"}, {"owner", "cy"}, {"dir", "A"}, {"fname", "p0.jpg"}}),
              "md5:" + md5sum(p0) + "\r\nflen:50000\r\n\r\n");
    ASSERT_TRUE(s.WaitForStderr("catalogue reconciled: 5 files", 30000)) << s.Stderr();
    EXPECT_TRUE(wait_rows(s, keys, 10000));
    if (what != "deleted") {
      EXPECT_EQ(names_with(s.app_data(), ".broken-").size(), 1u) << s.Stderr();
    }
    EXPECT_EQ(s.Terminate(), 0);
    TRunResult r = s.Run({"--check"}, 60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check: 5 files, 0 damaged, 0 removed"), std::string::npos) << r.out;
  }
}

// A catalogue garbled while the server was stopped, with a file known
// damaged in it, comes back from the copy the last check left beside it: the
// file is still damaged and every backup is still in the history. With the
// copy gone too it is rebuilt from the disk, and the log says that the
// digests taken then are of the files as found.
TEST_F(CatalogueE2E, AGarbledCatalogueComesBackFromItsCopyWithItsDamageAndHistory) {
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    const std::string user = "u" + std::to_string(i);
    upload(user, "Cam", "p.jpg", random_bytes(40000 + i, 500 + i));
    keys.push_back(user + "/private/Cam/p.jpg");
  }
  ASSERT_TRUE(wait_rows(server_, keys, 30000)) << server_.Stderr();
  // Stopping ends the four backups into the history.
  EXPECT_EQ(server_.Terminate(), 0);
  cut_keeping_time(raw("u1", "Cam", "p.jpg"), 1000);
  TRunResult first = server_.Run({"--check"}, 60000);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  const std::string cat = catalogue_file(server_);
  const std::string copy = cat + ".copy";
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0) << "the check leaves a copy of the catalogue";

  auto garble = [&] {
    ASSERT_EQ(sh("head -c 100 /dev/urandom | dd of=" + quoted(cat) + " conv=notrunc status=none"), 0);
  };
  garble();
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  ASSERT_TRUE(server_.WaitForStderr("catalogue reconciled: 4 files", 30000)) << server_.Stderr();
  EXPECT_NE(server_.Stderr().find("its last copy is put in its place"), std::string::npos) << server_.Stderr();
  EXPECT_EQ(server_.Terminate(), 0);
  TRunResult r = server_.Run({"--check"}, 60000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("damaged: u1/private/Cam/p.jpg: damaged since "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("check: 4 files, 1 damaged, 0 removed"), std::string::npos) << r.out;
  TRunResult h = server_.Run({"--history"}, 30000);
  EXPECT_EQ(h.status, 0) << h.err;
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(h.out.find("user u" + std::to_string(i) + "\n"), std::string::npos) << h.out;
  }
  EXPECT_EQ(h.out.find("no backups yet"), std::string::npos) << h.out;

  ASSERT_EQ(unlink(copy.c_str()), 0);
  garble();
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  ASSERT_TRUE(server_.WaitForStderr("catalogue reconciled: 4 files", 30000)) << server_.Stderr();
  EXPECT_NE(server_.Stderr().find("has no usable copy"), std::string::npos) << server_.Stderr();
  EXPECT_NE(server_.Stderr().find("the digests taken now are of the files as they are found, whole or not"),
            std::string::npos)
      << server_.Stderr();
  EXPECT_EQ(names_with(server_.app_data(), ".broken-").size(), 2u);
}

// Killed while phones upload: at the next start every stored file gets its
// row with the right digest, and the catalogue is sound.
TEST_F(CatalogueE2E, AfterAKillEveryStoredFileHasItsRow) {
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  std::vector<std::thread> phones;
  for (int p = 0; p < 8; ++p) {
    phones.emplace_back([this, p] {
      TClient c;
      if (!c.Connect(server_.port())) return;
      for (int i = 0; i < 25; ++i) {
        const std::string body = random_bytes(30000 + 977 * i, 1000 + p * 100 + i);
        if (!c.SendHeaders(tclient_push_headers(i == 0 ? server_.token() : "", i == 0 ? "dee" : "", "private",
                                                "K" + std::to_string(p), "f" + std::to_string(i) + ".jpg",
                                                body.size())) ||
            !c.SendRaw(body)) {
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server_.Kill();
  for (std::thread& t : phones) t.join();

  ASSERT_TRUE(server_.start()) << server_.Stderr();
  ASSERT_TRUE(server_.WaitForStderr("catalogue reconciled:", 60000)) << server_.Stderr();
  std::vector<std::string> keys;
  for (int p = 0; p < 8; ++p) {
    const std::string album = "K" + std::to_string(p);
    for (const std::string& n : names_with(server_.data_dir() + "/dee/private/" + album + "/raw", ".jpg")) {
      keys.push_back("dee/private/" + album + "/" + n);
    }
  }
  ASSERT_GT(keys.size(), 0u) << "the kill came before any file was stored";
  EXPECT_TRUE(wait_rows(server_, keys, 30000)) << keys.size() << " files";
  EXPECT_EQ(integrity(catalogue_file(server_)), "ok");
}

// The root changes and the albums stay where they are: the history is the
// library's, and the old folder's files are still read by the check.
TEST_F(CatalogueE2E, ARootChangeKeepsTheHistoryAndTheOldFolderIsChecked) {
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  upload("eve", "Cam", "a.jpg", random_bytes(4000, 1));
  upload("eve", "Cam", "b.jpg", random_bytes(5000, 2));
  ASSERT_TRUE(wait_rows(server_, {"eve/private/Cam/a.jpg", "eve/private/Cam/b.jpg"}, 30000));
  EXPECT_EQ(server_.Terminate(), 0);

  const std::string second = server_.base() + "/second";
  TRunResult moved = server_.Run({"--root", second, "--history"}, 30000);
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.out.find("user eve\n"), std::string::npos) << moved.out;
  EXPECT_NE(moved.out.find("2 files (2 photos, 0 videos)  9000 bytes"), std::string::npos) << moved.out;

  rot_in_place(raw("eve", "Cam", "a.jpg"), server_.base() + "/scratch");
  TRunResult check = server_.Run({"--check"}, 60000);
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("damaged: " + server_.data_dir() + "/eve/private/Cam/a.jpg"), std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("removed:"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("check: 2 files, 1 damaged, 0 removed"), std::string::npos) << check.out;
}

TEST_F(CatalogueE2E, HistoryListsTheBackupsOfEveryUser) {
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  TRunResult none = server_.Run({"--history"}, 30000);
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("no backups yet"), std::string::npos) << none.out;
  upload("eve", "Cam", "a.jpg", random_bytes(1000, 1));
  upload("eve", "Cam", "b.mp4", random_bytes(3000, 2));
  upload("fay", "Cam", "c.jpg", random_bytes(500, 3));
  // Stopping ends the backups in progress, which reach the history.
  EXPECT_EQ(server_.Terminate(), 0);
  TRunResult r = server_.Run({"--history"}, 30000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("user eve\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 files (1 photos, 1 videos)  4000 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("user fay\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 files (1 photos, 0 videos)  500 bytes"), std::string::npos) << r.out;
}

}  // namespace
