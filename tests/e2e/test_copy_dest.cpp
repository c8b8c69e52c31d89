// The second copy's destination knows its library, and a running server
// follows settings another program makes, seen from outside against a real
// tavri-server and a real rclone: a DEST on a disk that is unplugged after a
// first copy (a small tmpfs bind-mounted on the mount point in a private
// mount namespace of this test process) is refused in plain words and nothing
// is written below the mount point; a DEST with another library's marker is
// refused; the marker and the catalogue's copy are at DEST after a copy, on a
// folder and on a WebDAV remote. --copy-to, --check-every and --root given to
// a one-shot command while the server runs are taken up by it, and the
// command says so. The mount cases skip themselves where no mount namespace
// can be made (not root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/plugged_disk.h"
#include "tests/support/rclone_serve.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

namespace fs = std::filesystem;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

std::vector<std::pair<std::string, std::string>> rclone_env(const std::string& conf) {
  return {{"RCLONE_CONFIG", conf}, {"RCLONE_RETRIES", "1"}, {"RCLONE_LOW_LEVEL_RETRIES", "1"}};
}

// A server whose rclone reads `conf`; no thumbnails (not what these tests are
// about) and backups that end soon.
TServerOptions options(const std::string& conf) {
  TServerOptions o;
  o.env = rclone_env(conf);
  o.env.emplace_back("TAVRI_BENCH_BACKUP_QUIET_MS", "300");
  return o;
}

// The id in the library marker of a data folder; empty when there is none.
std::string library_of(const std::string& data_dir) {
  const std::string text = tserver_read_file(data_dir + "/.tavri-library");
  const std::string head = "{\"library\":\"";
  if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + 32) return {};
  return text.substr(head.size(), 32);
}

// The number of rows of the catalogue file `path`; -1 when it cannot be read.
long long rows_in(const std::string& path) {
  long long n = -1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM files", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// Two stored files of ann's public album Trip, written before the server runs.
void two_files(const TServer& s) {
  const std::string raw = s.MakeRaw("ann", "public", "Trip");
  ASSERT_TRUE(write_file(raw + "/IMG_1.jpg", random_bytes(3000, 1)));
  ASSERT_TRUE(write_file(raw + "/IMG_2.jpg", random_bytes(4000, 2)));
}

// two_files, served once so that the library's catalogue knows them.
void two_files_known(TServer& s) {
  two_files(s);
  ASSERT_TRUE(s.start()) << s.Stderr();
  ASSERT_TRUE(s.WaitForStderr("catalogue reconciled: 2 files, 2 digests taken", 30000)) << s.Stderr();
  ASSERT_EQ(s.Terminate(), 0);
}

// rclone with the configuration `conf`; its exit status.
int rclone(const std::string& conf, const std::vector<std::string>& args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("RCLONE_CONFIG", QString::fromStdString(conf));
  p.setProcessEnvironment(env);
  QStringList list;
  for (const std::string& a : args) list << QString::fromStdString(a);
  p.start("rclone", list);
  if (!p.waitForFinished(60000)) return -1;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// DEST's marker names the library of the server's data folder, and its
// catalogue copy holds the two files' rows.
void expect_identity_at(const std::string& dest_folder, const TServer& s) {
  const std::string id = library_of(s.data_dir());
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(tserver_read_file(dest_folder + "/.tavri-copy/library.json"), "{\"library\":\"" + id + "\"}\n");
  EXPECT_EQ(rows_in(dest_folder + "/.tavri-copy/catalogue.sqlite"), 2);
}

std::string not_there(const std::string& dest) {
  return "The second copy at " + dest + " is not there (is the disk connected?)";
}

}  // namespace

// The disk of a folder DEST unplugged after a first copy: --copy-now is
// refused with the plain message and nothing is written on the disk below
// the mount point; plugged in again, the copy runs.
TEST(DestIdentity, AnUnpluggedDiskIsRefusedAndNothingIsWrittenBelowItsMountPoint) {
  TempDir d("tavri-dest-unplug");
  ASSERT_FALSE(d.path.empty());
  const std::string dest = d.path + "/media/backup";
  make_dirs(d.path + "/media");
  PluggedDisk disk(d.path + "/disk", dest);
  if (!disk.made()) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here (needs root)";
  ASSERT_TRUE(disk.connect());
  ASSERT_TRUE(write_file(d.path + "/rclone.conf", ""));
  TServer s(options(d.path + "/rclone.conf"));
  two_files_known(s);
  TRunResult set = s.Run({"--root", s.root(), "--copy-to", dest, "--history"});
  ASSERT_EQ(set.status, 0) << set.err;

  TRunResult first = s.Run({"--copy-now"}, 120000);
  ASSERT_EQ(first.status, 0) << first.err;
  expect_identity_at(dest, s);
  EXPECT_TRUE(path_exists(dest + "/ann/public/Trip/raw/IMG_1.jpg"));
  EXPECT_NE(tserver_read_file(s.app_data() + "/cfg.txt").find("\"copy_marked\""), std::string::npos);

  ASSERT_TRUE(disk.disconnect());
  ASSERT_TRUE(names_in(dest).empty());
  TRunResult refused = s.Run({"--copy-now"}, 120000);
  EXPECT_NE(refused.status, 0) << refused.err;
  EXPECT_NE(refused.err.find(not_there(dest) + "\n"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("Second copy: copying"), std::string::npos) << refused.err;
  EXPECT_TRUE(names_in(dest).empty()) << "written below the mount point";

  ASSERT_TRUE(disk.connect());
  TRunResult back = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(back.status, 0) << back.err;
  expect_identity_at(dest, s);
}

// A folder DEST whose marker is another library's, or cannot be read: the
// copy is refused and nothing of this library is written there.
TEST(DestIdentity, AMarkerThatIsNotThisLibrarysIsRefused) {
  struct Case {
    const char* name;
    std::string marker;
    std::string says;  // after "The second copy at DEST "
  };
  const std::string other = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"another library", "{\"library\":\"" + other + "\"}\n", "belongs to another library (" + other + ")"},
      {"garbled", "{\"libr", "carries a marker that cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d("tavri-dest-other");
    ASSERT_FALSE(d.path.empty());
    const std::string dest = d.path + "/backup";
    make_dirs(dest + "/.tavri-copy");
    ASSERT_TRUE(write_file(dest + "/.tavri-copy/library.json", c.marker));
    ASSERT_TRUE(write_file(d.path + "/rclone.conf", ""));
    TServer s(options(d.path + "/rclone.conf"));
    two_files_known(s);
    ASSERT_EQ(s.Run({"--root", s.root(), "--copy-to", dest, "--history"}).status, 0);
    TRunResult refused = s.Run({"--copy-now"}, 120000);
    EXPECT_NE(refused.status, 0) << refused.err;
    EXPECT_NE(refused.err.find("The second copy at " + dest + " " + c.says), std::string::npos) << refused.err;
    EXPECT_EQ(names_in(dest), std::vector<std::string>{".tavri-copy"});
    EXPECT_EQ(names_in(dest + "/.tavri-copy"), std::vector<std::string>{"library.json"});
    EXPECT_EQ(tserver_read_file(dest + "/.tavri-copy/library.json"), c.marker);
  }
}

// A WebDAV DEST through rclone: the marker and the catalogue's copy are there
// after a copy; the remote's folder emptied, the next copy is refused.
TEST(DestIdentity, ARemoteCarriesTheMarkerAndAnEmptiedOneIsRefused) {
  TempDir d("tavri-dest-dav");
  ASSERT_FALSE(d.path.empty());
  WebDav dav(d.path);
  ASSERT_TRUE(dav.Start());
  TServer s(options(dav.conf()));
  two_files_known(s);
  ASSERT_EQ(s.Run({"--root", s.root(), "--copy-to", "dav:photos", "--history"}).status, 0);
  TRunResult first = s.Run({"--copy-now"}, 120000);
  ASSERT_EQ(first.status, 0) << first.err;
  expect_identity_at(dav.folder() + "/photos", s);

  // Emptied through the server, whose listing would otherwise still show
  // what was removed below it.
  ASSERT_EQ(rclone(dav.conf(), {"purge", "dav:photos"}), 0);
  ASSERT_EQ(rclone(dav.conf(), {"mkdir", "dav:photos"}), 0);
  TRunResult refused = s.Run({"--copy-now"}, 120000);
  EXPECT_NE(refused.status, 0) << refused.err;
  EXPECT_NE(refused.err.find(not_there("dav:photos")), std::string::npos) << refused.err;
  EXPECT_TRUE(names_in(dav.folder() + "/photos").empty());
}

// --copy-to given to a one-shot command while the server runs: the server's
// next copy goes to the new DEST, and the command says the server took it up;
// once the server has stopped, the command says it applies at the next start.
TEST(LiveSettings, ARunningServerCopiesToTheNewDest) {
  TempDir d("tavri-live-copy");
  ASSERT_FALSE(d.path.empty());
  const std::string first = d.path + "/first";
  const std::string second = d.path + "/second";
  make_dirs(first);
  make_dirs(second);
  ASSERT_TRUE(write_file(d.path + "/rclone.conf", ""));
  TServerOptions opt = options(d.path + "/rclone.conf");
  opt.args = {"--copy-to", first};
  TServer s(opt);
  two_files(s);
  ASSERT_TRUE(s.start()) << s.Stderr();
  ASSERT_TRUE(s.WaitForStderr("Second copy: up to date, verified (", 60000)) << s.Stderr();
  EXPECT_TRUE(path_exists(first + "/ann/public/Trip/raw/IMG_2.jpg"));

  TRunResult change = s.Run({"--copy-to", second, "--history"});
  EXPECT_EQ(change.status, 0) << change.err;
  EXPECT_NE(change.err.find("Settings: the running tavri-server took it up"), std::string::npos) << change.err;
  ASSERT_TRUE(s.WaitForStderr("Second copy: copying to " + second, 30000)) << s.Stderr();
  ASSERT_TRUE(wait_for([&] { return path_exists(second + "/.tavri-copy/catalogue.sqlite"); }, 60)) << s.Stderr();
  EXPECT_TRUE(path_exists(second + "/ann/public/Trip/raw/IMG_1.jpg"));
  expect_identity_at(second, s);

  EXPECT_EQ(s.Terminate(), 0);
  TRunResult later = s.Run({"--copy-to", first, "--history"});
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_NE(later.err.find("Settings: no tavri-server is running; it applies at the next start"), std::string::npos)
      << later.err;
}

// --copy-now while the running server copies to the same DEST (it took up
// a new --copy-to): the one-shot run waits for the server's, and both end
// verified; two rclones never write DEST together.
TEST(LiveSettings, ACopyNowWaitsForTheRunningServersCopy) {
  TempDir d("tavri-live-copy-now");
  ASSERT_FALSE(d.path.empty());
  const std::string dest = d.path + "/dest";
  make_dirs(dest);
  ASSERT_TRUE(write_file(d.path + "/rclone.conf", ""));
  TServerOptions opt = options(d.path + "/rclone.conf");
  // Slow enough that the server's copy is still under way when the
  // one-shot command starts.
  opt.args = {"--copy-bwlimit", "400k"};
  TServer s(opt);
  const std::string raw = s.MakeRaw("ann", "public", "Trip");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(write_file(raw + "/IMG_" + std::to_string(i) + ".jpg", random_bytes(500000, 10 + i)));
  }
  ASSERT_TRUE(s.start()) << s.Stderr();
  ASSERT_TRUE(s.WaitForStderr("catalogue reconciled: 4 files", 30000)) << s.Stderr();
  TRunResult change = s.Run({"--copy-to", dest, "--history"});
  ASSERT_EQ(change.status, 0) << change.err;
  ASSERT_TRUE(s.WaitForStderr("Second copy: copying to " + dest, 30000)) << s.Stderr();
  TRunResult now = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_NE(now.err.find("Second copy: waiting for the copy another program is making"), std::string::npos) << now.err;
  EXPECT_NE(now.err.find("Second copy: up to date, verified ("), std::string::npos) << now.err;
  ASSERT_TRUE(s.WaitForStderr("Second copy: up to date, verified (", 60000)) << s.Stderr();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tserver_read_file(dest + "/ann/public/Trip/raw/IMG_" + std::to_string(i) + ".jpg"),
              tserver_read_file(raw + "/IMG_" + std::to_string(i) + ".jpg"))
        << i;
  }
  EXPECT_EQ(s.Terminate(), 0);
}

// --check-every turned on by a one-shot command: the running server's check
// reads the stored files with the new period and finds a damaged one.
TEST(LiveSettings, ARunningServerChecksWithTheNewPeriod) {
  TServerOptions opt;
  opt.args = {"--check-every", "off"};
  // A day of the period lasts 300 ms, so that one "day" passes in the test.
  opt.env = {{"TAVRI_TEST_CHECK_DAY_MS", "300"}};
  TServer s(opt);
  two_files(s);
  ASSERT_TRUE(s.start()) << s.Stderr();
  ASSERT_TRUE(s.WaitForStderr("catalogue reconciled: 2 files, 2 digests taken", 30000)) << s.Stderr();
  // Other bytes under the same size and modification time: damage.
  const std::string path = s.data_dir() + "/ann/public/Trip/raw/IMG_1.jpg";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "XXXX", 4, 100), 4);
  ::close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  TRunResult change = s.Run({"--check-every", "1", "--history"});
  EXPECT_EQ(change.status, 0) << change.err;
  EXPECT_NE(change.err.find("Settings: the running tavri-server took it up"), std::string::npos) << change.err;
  EXPECT_TRUE(s.WaitForStderr("damaged: ann/public/Trip/IMG_1.jpg", 60000)) << s.Stderr();
}

// --root given to a one-shot command while the server runs: the server takes
// it up, and the next upload is stored below the new root.
TEST(LiveSettings, ARunningServerStoresBelowTheNewRoot) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string other = s.base() + "/other";
  TRunResult change = s.Run({"--root", other, "--history"});
  EXPECT_EQ(change.status, 0) << change.err;
  EXPECT_NE(change.err.find("Settings: the running tavri-server took it up"), std::string::npos) << change.err;

  TClient c;
  ASSERT_TRUE(c.Connect(s.port()));
  const std::string body = random_bytes(5000, 7);
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(s.token(), "ann", "private", "Cam", "IMG_9.jpg", body.size())));
  ASSERT_TRUE(c.SendRaw(body));
  const std::string stored = other + "/kelpbox_data/ann/private/Cam/raw/IMG_9.jpg";
  ASSERT_TRUE(wait_file(stored, static_cast<long long>(body.size()), 30000)) << s.Stderr();
  EXPECT_TRUE(read_file(stored) == body);
  EXPECT_FALSE(path_exists(s.data_dir() + "/ann/private/Cam/raw/IMG_9.jpg"));
  EXPECT_EQ(s.Terminate(), 0);
}
