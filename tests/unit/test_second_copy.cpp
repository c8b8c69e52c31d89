// The second copy's parts: rclone's messages in plain words, its log lines,
// the destination and limit rules, the arguments and hash lines of a run,
// what the catalogue sends (run through the real rclone on a tree with
// everything a data folder holds), and SecondCopy's runs: queued requests, a
// missing rclone, a stop in the middle of a copy.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/config.h"
#include "host/second_copy.h"
#include "media/media_tools.h"
#include "store/catalogue.h"
#include "tests/support/core_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

using namespace tavri;

namespace {

// Runs the event loop until `pred` holds or `seconds` pass.
bool spin_until(const std::function<bool()>& pred, int seconds = 60) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < seconds * 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return pred();
}

// Every file below `dir`, as paths relative to it.
std::set<std::string> files_below(const std::string& dir) {
  std::set<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

// A Config with `root` and `dest`, never saved (from_json only).
void set_config(host::Config* cfg, const std::string& root, const std::string& dest, const std::string& limit = "") {
  ASSERT_EQ(cfg->from_json(host::Config::json_of(root, dest, limit)), 0);
}

// The library's catalogue for the data folder `data`, in `dir`.
std::shared_ptr<store::Catalogue> open_catalogue(const std::string& dir, const std::string& data) {
  std::string why;
  return std::shared_ptr<store::Catalogue>(store::Catalogue::open(dir + "/catalogue.sqlite", data, &why));
}

media::MediaTools& media_tools() {
  static media::MediaTools tools;
  return tools;
}

// `copy` runs from `cat`, the catalogue brought up to date with the disk first.
void use_catalogue(host::SecondCopy& copy, std::shared_ptr<store::Catalogue> cat) {
  host::CopyLibrary library;
  library.catalogue = [cat] { return cat; };
  library.media = &media_tools();
  copy.set_library(std::move(library));
}

class SecondCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_app();
    // An empty rclone configuration of our own: the user's is never read.
    conf_ = std::make_unique<TempDir>("tavri-rclone-conf");
    ASSERT_FALSE(conf_->path.empty());
    ASSERT_TRUE(write_file(conf_->path + "/rclone.conf", ""));
    ASSERT_EQ(::setenv("RCLONE_CONFIG", (conf_->path + "/rclone.conf").c_str(), 1), 0);
  }
  std::unique_ptr<TempDir> conf_;
};

}  // namespace

TEST(SecondCopyWords, RcloneMessagesInPlainWords) {
  struct {
    const char* text;
    host::CopyFailure failure;
  } cases[] = {
      {"", host::CopyFailure::kNone},
      {"Failed to copy: preallocate: file too big for remaining disk space", host::CopyFailure::kFull},
      {"u/a.jpg: Failed to copy: write /mnt/d/u/a.jpg: no space left on device", host::CopyFailure::kFull},
      {"Failed to copy: 507 Insufficient Storage", host::CopyFailure::kFull},
      {"Failed to create file system for \"dav:photos\": read metadata failed: Unauthorized: 401 Unauthorized",
       host::CopyFailure::kAuthentication},
      {"ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password]",
       host::CopyFailure::kAuthentication},
      {"Failed to create file system for \"nas:photos\": didn't find section in config file",
       host::CopyFailure::kUnknownRemote},
      {"Propfind \"http://127.0.0.1:28731/photos\": dial tcp 127.0.0.1:28731: connect: connection refused",
       host::CopyFailure::kUnreachable},
      {"dial tcp: lookup nas.local: no such host", host::CopyFailure::kUnreachable},
      {"Put \"http://127.0.0.1:33933/p/a.mov\": write tcp 127.0.0.1:38004->127.0.0.1:33933: use of closed network "
       "connection",
       host::CopyFailure::kUnreachable},
      {"directory not found", host::CopyFailure::kUnreachable},
      {"Failed to copy: open /mnt/x: permission denied", host::CopyFailure::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host::classify_rclone_error(QString::fromUtf8(c.text)), c.failure);
  }
  EXPECT_EQ(host::copy_failure_text(host::CopyFailure::kNotInstalled), "rclone is not installed");
  EXPECT_EQ(host::copy_failure_text(host::CopyFailure::kFull), "DEST full");
  EXPECT_EQ(host::copy_failure_text(host::CopyFailure::kUnreachable), "DEST unreachable");
  EXPECT_EQ(host::copy_failure_text(host::CopyFailure::kAuthentication), "authentication failed");
}

TEST(SecondCopyWords, CredentialsOfAUrlAreTakenOut) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Propfind \"http://ann:s3cret@nas:8080/p\": EOF", "Propfind \"http://nas:8080/p\": EOF"},
      {"sftp://bob@host/x and https://u:p@h/y", "sftp://host/x and https://h/y"},
      {"no url here: a@b", "no url here: a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::without_credentials(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
}

TEST(SecondCopyWords, LogLines) {
  struct {
    const char* name;
    const char* line;
    const char* level;
    const char* msg;
    bool stats;
    qint64 bytes, total_bytes, files, total_files;
    const char* last_error;
  } cases[] = {
      {"stats",
       R"({"level":"warning","msg":"\nTransferred: 8 B / 8 B\n","stats":{"bytes":8,"totalBytes":16,"transfers":1,)"
       R"("totalTransfers":2,"speed":4.5,"errors":0},"time":"x"})",
       "warning", "Transferred: 8 B / 8 B", true, 8, 16, 1, 2, ""},
      {"stats with its last error",
       R"({"level":"warning","msg":"x","stats":{"bytes":0,"totalBytes":0,"transfers":0,"totalTransfers":0,)"
       R"("lastError":"preallocate: file too big for remaining disk space"}})",
       "warning", "x", true, 0, 0, 0, 0, "preallocate: file too big for remaining disk space"},
      {"error of an object", R"({"level":"error","msg":"Failed to copy: boom","object":"u/p/A/raw/a.jpg"})", "error",
       "u/p/A/raw/a.jpg: Failed to copy: boom", false, 0, 0, 0, 0, ""},
      {"plain fatal", "2026/12/21 08:00:06 Failed to create file system for \"d:p\": 401 Unauthorized", "error",
       "Failed to create file system for \"d:p\": 401 Unauthorized", false, 0, 0, 0, 0, ""},
      {"plain notice", "2026/12/21 08:00:06 NOTICE: Config file not found", "notice", "Config file not found", false, 0,
       0, 0, 0, ""},
      {"anything else", "panic: runtime error", "error", "panic: runtime error", false, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const host::RcloneLine l = host::parse_rclone_line(QByteArray(c.line));
    EXPECT_EQ(l.level, QString::fromUtf8(c.level));
    EXPECT_EQ(l.msg, QString::fromUtf8(c.msg));
    EXPECT_EQ(l.has_stats, c.stats);
    EXPECT_EQ(l.stats.bytes, c.bytes);
    EXPECT_EQ(l.stats.total_bytes, c.total_bytes);
    EXPECT_EQ(l.stats.files, c.files);
    EXPECT_EQ(l.stats.total_files, c.total_files);
    EXPECT_EQ(l.last_error, QString::fromUtf8(c.last_error));
  }
}

TEST(SecondCopyWords, DestinationsAndLimits) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string data = d.path + "/root/kelpbox_data";
  make_dirs(data + "/u");
  make_dirs(d.path + "/disk");
  const QString q = QString::fromStdString(d.path);
  const QStringList remotes{"nas:", "my cloud:"};
  struct {
    QString dest;
    bool ok;
  } cases[] = {
      {q + "/disk", true},
      {"nas:photos/tavri", true},
      {"nas:", true},
      {"my cloud:p", true},
      {"other:p", false},
      {"", false},
      {"relative/folder", false},
      {q + "/missing", false},
      {q + "/root/kelpbox_data", false},
      {q + "/root/kelpbox_data/u", false},
      {q + "/root", false},
      {q + "/disk/../root/kelpbox_data/u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest.toStdString());
    EXPECT_EQ(host::dest_problem(c.dest, remotes, QString::fromStdString(data)).isEmpty(), c.ok);
  }
  struct {
    const char* limit;
    bool ok;
  } limits[] = {{"", true},    {"off", true}, {"512k", true}, {"4M", true},     {"1.5M", true},       {"10M:1M", true},
                {"4X", false}, {"M", false},  {"-1M", false}, {"4M 1M", false}, {"08:00,512k", false}};
  for (const auto& c : limits) EXPECT_EQ(host::bwlimit_is_valid(c.limit), c.ok) << c.limit;
  struct {
    const char* dest;
    const char* joined;
  } joins[] = {{"/mnt/x", "/mnt/x/r"}, {"/mnt/x/", "/mnt/x/r"}, {"nas:", "nas:r"}, {"nas:p", "nas:p/r"}};
  for (const auto& c : joins) EXPECT_EQ(host::dest_join(c.dest, "r"), c.joined);
}

TEST(SecondCopyWords, StatusTexts) {
  host::CopyStatus st;
  EXPECT_EQ(host::copy_status_text(st), "Second copy: not set");
  st.dest = "/mnt/d";
  EXPECT_EQ(host::copy_status_text(st), "Second copy: to /mnt/d, not run yet");
  st.phase = host::CopyStatus::Phase::kCopying;
  EXPECT_EQ(host::copy_status_text(st), "Second copy: copying to /mnt/d");
  st.progress.bytes = 160000;
  st.progress.total_bytes = 640000;
  EXPECT_EQ(host::copy_status_text(st), "Second copy: copying to /mnt/d, 160 kB of 640 kB (25%), 0 bytes/s");
  st.progress.files = 12;
  st.progress.total_files = 30;
  st.progress.bytes = 3100000;
  st.progress.total_bytes = 5000000;
  st.progress.speed = 1200000;
  EXPECT_EQ(host::copy_status_text(st),
            "Second copy: copying to /mnt/d, 12 of 30 files, 3.1 MB of 5.0 MB (62%), 1.2 MB/s");
  st.phase = host::CopyStatus::Phase::kIdle;
  st.verified = true;
  st.last_check = QDateTime(QDate(2026, 1, 2), QTime(12, 3));
  EXPECT_EQ(host::copy_status_text(st), "Second copy: up to date, verified (12:03)");
  st.verified = false;
  st.failure = host::CopyFailure::kFull;
  st.detail = "no space left on device";
  EXPECT_EQ(host::copy_status_text(st), "Second copy failed: DEST full (no space left on device)");
  st.failure = host::CopyFailure::kStalled;
  st.detail.clear();
  st.next_retry = QDateTime(QDate(2026, 1, 2), QTime(12, 10));
  EXPECT_EQ(host::copy_status_text(st), "Second copy failed: DEST stalled: no data for 60 s; next try at 12:10");
  st.failure = host::CopyFailure::kNone;
  st.next_retry = QDateTime();
  st.last_copy = QDateTime(QDate(2026, 1, 2), QTime(12, 5));
  st.unverified = 3;
  EXPECT_EQ(host::copy_status_text(st), "Second copy: copied to /mnt/d (12:05), 3 files not verified yet");
}

// What a run hands rclone and reads back from it.
TEST(SecondCopyWords, ArgumentsAndHashLines) {
  const store::FileKey key{"ann", "public", "Trip", ".upload-1.jpg", 0};
  EXPECT_EQ(host::dest_path_of(key, 1), "ann/public/Trip/raw/.upload-1.jpg");
  store::FileKey kept = key;
  kept.folder = 3;
  EXPECT_EQ(host::dest_path_of(kept, 1), ".tavri-copy/kept/3/ann/public/Trip/raw/.upload-1.jpg");
  EXPECT_EQ(host::dest_folder_of("nas:p", 1, 1), "nas:p");
  EXPECT_EQ(host::dest_folder_of("nas:p", 3, 1), "nas:p/.tavri-copy/kept/3");
  const QStringList copy = host::copy_arguments("/d", "nas:p", "/tmp/l", "", "nas:p/.tavri-replaced/t", 60);
  for (const char* must :
       {"--files-from-raw", "--ignore-times", "--backup-dir", "--contimeout", "--timeout", "--low-level-retries"}) {
    EXPECT_TRUE(copy.contains(must)) << must;
  }
  EXPECT_EQ(copy.at(copy.indexOf("--timeout") + 1), "60s");
  EXPECT_FALSE(copy.contains("--filter"));
  EXPECT_TRUE(host::hash_arguments("nas:p", "/tmp/l", true).contains("--download"));
  EXPECT_FALSE(host::hash_arguments("nas:p", "/tmp/l", false).contains("--download"));
  QString md5, path;
  ASSERT_TRUE(host::parse_md5sum_line("764efa883dda1e11db47671c4a3bbd9e  a/raw/ x.jpg\n", &md5, &path));
  EXPECT_EQ(md5, "764efa883dda1e11db47671c4a3bbd9e");
  EXPECT_EQ(path, "a/raw/ x.jpg");
  for (const char* other : {"UNSUPPORTED  a/raw/x.jpg", "764efa883dda1e11db47671c4a3bbd9e a/x", "",
                            "764EFA883DDA1E11DB47671C4A3BBD9E  a/x"}) {
    EXPECT_FALSE(host::parse_md5sum_line(other, &md5, &path)) << other;
  }
}

// The catalogue names what is copied, whatever a phone or a user called
// it: files of raw/ named like our temporaries, and a user named like the
// replaced files' folder, reach DEST; what is not a stored file (thumbnails,
// upload temporaries beside raw/, file lists, strays) does not.
TEST_F(SecondCopyTest, EveryStoredFileIsCopiedWhateverItsName) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string data = d.path + "/root/kelpbox_data";
  const std::string dest = d.path + "/dest";
  make_dirs(dest);
  const std::set<std::string> raw{"ann/public/Trip/raw/a.jpg",          "ann/private/thumb/raw/b.heic",
                                  "ann/public/Trip/raw/.upload-1.jpg",  "ann/public/Trip/raw/.thumb-x.jpg",
                                  ".tavri-replaced/public/A/raw/c.jpg", ".tavri-copy/private/B/raw/d.mp4"};
  const std::set<std::string> other{"ann/public/Trip/thumb/a.jpg.jpg", "ann/public/Trip/.upload-AbC123",
                                    "ann/flist/public/Trip.txt", "stray.txt"};
  for (const auto& f : raw) ASSERT_TRUE(write_file(data + "/" + f, random_bytes(100, 1)));
  for (const auto& f : other) ASSERT_TRUE(write_file(data + "/" + f, random_bytes(100, 2)));
  host::Config cfg;
  set_config(&cfg, d.path + "/root", dest);
  auto cat = open_catalogue(d.path, data);
  ASSERT_TRUE(cat);
  host::SecondCopy copy(cfg);
  use_catalogue(copy, cat);
  copy.set_retries(false);
  bool ok = false;
  QObject::connect(&copy, &host::SecondCopy::runFinished, [&](bool done) { ok = done; });
  copy.requestRun();
  ASSERT_TRUE(spin_until([&] { return !copy.running(); }));
  EXPECT_TRUE(ok) << host::copy_status_text(copy.status()).toStdString();
  EXPECT_EQ(files_below(dest), raw);
  EXPECT_EQ(copy.status().unverified, 0);
  for (const auto& f : raw) EXPECT_EQ(read_file(dest + "/" + f), random_bytes(100, 1)) << f;
}

// Requests while a run is going make exactly one more run; the second run
// keeps a file changed meanwhile under the replaced files' folder.
TEST_F(SecondCopyTest, RequestsMeanwhileMakeOneMoreRun) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string data = d.path + "/root/kelpbox_data";
  const std::string dest = d.path + "/dest";
  make_dirs(dest);
  const std::string first = random_bytes(4000, 3);
  ASSERT_TRUE(write_file(data + "/u/public/A/raw/a.jpg", first));
  host::Config cfg;
  set_config(&cfg, d.path + "/root", dest);
  auto cat = open_catalogue(d.path, data);
  ASSERT_TRUE(cat);
  host::SecondCopy copy(cfg);
  use_catalogue(copy, cat);
  copy.set_retries(false);
  std::vector<bool> done;
  std::string after_first;
  // The file changes after the first run and before the queued one starts
  // (that one starts from the event loop, after this receiver).
  QObject::connect(&copy, &host::SecondCopy::runFinished, [&](bool ok) {
    done.push_back(ok);
    if (done.size() == 1) {
      after_first = read_file(dest + "/u/public/A/raw/a.jpg");
      write_file(data + "/u/public/A/raw/a.jpg", random_bytes(4000, 4));
    }
  });
  copy.requestRun();
  ASSERT_TRUE(copy.running());
  copy.requestRun();
  copy.requestRun();
  ASSERT_TRUE(spin_until([&] { return done.size() >= 2 && !copy.running(); }));
  spin_until([&] { return done.size() > 2; }, 2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(after_first, first);
  EXPECT_TRUE(done.at(0));
  EXPECT_TRUE(done.at(1));
  EXPECT_TRUE(copy.status().verified);
  EXPECT_EQ(copy.status().failure, host::CopyFailure::kNone);
  EXPECT_EQ(read_file(dest + "/u/public/A/raw/a.jpg"), random_bytes(4000, 4));
  std::set<std::string> kept;
  for (const auto& f : files_below(dest + "/.tavri-replaced")) kept.insert(f.substr(f.find('/') + 1));
  EXPECT_EQ(kept, std::set<std::string>{"u/public/A/raw/a.jpg"});
  for (const auto& f : files_below(dest + "/.tavri-replaced")) {
    EXPECT_EQ(read_file(dest + "/.tavri-replaced/" + f), first);
  }
}

TEST_F(SecondCopyTest, MissingRcloneIsSaidAndARetryIsPlanned) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  make_dirs(d.path + "/dest");
  host::Config cfg;
  set_config(&cfg, d.path + "/root", d.path + "/dest");
  ASSERT_TRUE(write_file(d.path + "/root/kelpbox_data/u/public/A/raw/a.jpg", random_bytes(100, 6)));
  auto cat = open_catalogue(d.path, d.path + "/root/kelpbox_data");
  ASSERT_TRUE(cat);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(::setenv("PATH", (d.path + "/no-programs-here").c_str(), 1), 0);
  host::SecondCopy copy(cfg);
  use_catalogue(copy, cat);
  std::vector<bool> done;
  QObject::connect(&copy, &host::SecondCopy::runFinished, [&](bool ok) { done.push_back(ok); });
  copy.requestRun();
  const bool ended = spin_until([&] { return done.size() == 1; });
  QString why;
  const int configured = host::SecondCopy::configure(cfg, QString::fromStdString(d.path + "/dest"), "", &why);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(done.at(0));
  EXPECT_EQ(copy.status().failure, host::CopyFailure::kNotInstalled);
  EXPECT_TRUE(copy.status().next_retry.isValid());
  EXPECT_EQ(host::copy_status_text(copy.status()).left(48), "Second copy failed: rclone is not installed; nex");
  EXPECT_EQ(configured, -1);
  EXPECT_EQ(why, "rclone is not installed");
}

// Stop in the middle of a slow copy: the child ends, nothing is retried and
// no later request starts another.
TEST_F(SecondCopyTest, StopEndsTheChildAndNoRunFollows) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string data = d.path + "/root/kelpbox_data";
  make_dirs(d.path + "/dest");
  // 2 MB at 100 kB/s: the copy is still running when it is stopped.
  ASSERT_TRUE(write_file(data + "/u/public/A/raw/big.mov", random_bytes(2000000, 5)));
  host::Config cfg;
  set_config(&cfg, d.path + "/root", d.path + "/dest", "100k");
  auto cat = open_catalogue(d.path, data);
  ASSERT_TRUE(cat);
  host::SecondCopy copy(cfg);
  use_catalogue(copy, cat);
  std::vector<bool> done;
  QObject::connect(&copy, &host::SecondCopy::runFinished, [&](bool ok) { done.push_back(ok); });
  copy.requestRun();
  ASSERT_TRUE(spin_until([&] { return copy.status().progress.total_bytes > 0; }));
  copy.stop(5000);
  EXPECT_FALSE(copy.running());
  ASSERT_EQ(done.size(), 1);
  EXPECT_FALSE(done.at(0));
  EXPECT_EQ(copy.status().failure, host::CopyFailure::kStopped);
  EXPECT_FALSE(copy.status().next_retry.isValid());
  copy.requestRun();
  EXPECT_FALSE(copy.running());
  EXPECT_NE(read_file(d.path + "/dest/u/public/A/raw/big.mov"), random_bytes(2000000, 5));
}
