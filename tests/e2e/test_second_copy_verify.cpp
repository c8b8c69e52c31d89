// "Verified" at the second copy means each file at DEST compared with the
// catalogue's digest, against three real destinations: a local folder,
// `rclone serve webdav` (vendor other: no hashes, so files are read back)
// and `rclone serve sftp`, both on 127.0.0.1 with a user and password. Names
// a phone or user may choose that look like ours are copied and restorable;
// a same-size edit reaches DEST; a damaged file is never sent; a file
// altered at DEST is named as DEST's and put right; a remote that hangs is
// stopped as stalled and retried.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/rclone_serve.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

namespace {

namespace fs = std::filesystem;

enum class Dest { kFolder, kWebDav, kSftp };

const char* name_of(Dest d) { return d == Dest::kFolder ? "folder" : d == Dest::kWebDav ? "webdav" : "sftp"; }

// One DEST for a test: its rclone name, the folder its files land in, and
// the rclone configuration the server uses.
struct Destination {
  explicit Destination(Dest which, const std::string& base) : kind(which) {
    if (which == Dest::kFolder) {
      dest = base + "/disk";
      folder = dest;
      make_dirs(dest);
      conf = base + "/rclone.conf";
      write_file(conf, "");
      return;
    }
    server = std::make_unique<WebDav>(base, which == Dest::kSftp ? WebDav::Kind::kSftp : WebDav::Kind::kWebDav);
    dest = server->remote() + "photos";
    folder = server->folder() + "/photos";
    conf = server->conf();
  }
  bool Start() { return server == nullptr || server->Start(); }
  Dest kind;
  std::string dest, folder, conf;
  std::unique_ptr<WebDav> server;
};

std::vector<std::pair<std::string, std::string>> rclone_env(const std::string& conf) {
  return {{"RCLONE_CONFIG", conf}, {"RCLONE_RETRIES", "1"}, {"RCLONE_LOW_LEVEL_RETRIES", "1"}};
}

// Sends `files` (name -> bytes) as `user` into `access`/`album`; returns once
// each is stored.
void upload(TServer& s, const std::string& user, const std::string& access, const std::string& album,
            const std::map<std::string, std::string>& files) {
  TClient c;
  ASSERT_TRUE(c.Connect(s.port()));
  bool first = true;
  for (const auto& [name, body] : files) {
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(first ? s.token() : "", user, access, album, name, body.size())));
    ASSERT_TRUE(c.SendRaw(body));
    ASSERT_TRUE(wait_file(s.data_dir() + "/" + user + "/" + access + "/" + album + "/raw/" + name,
                          static_cast<long long>(body.size()), 30000))
        << name;
    first = false;
  }
}

// Bytes written over `path` at `offset` in place, its size and times kept.
void overwrite_in_place(const std::string& path, off_t offset, const std::string& patch) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), offset), static_cast<ssize_t>(patch.size()));
  ::close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every regular file below `dir`, relative path -> bytes.
std::map<std::string, std::string> files_below(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path().string());
  }
  return out;
}

class SecondCopyVerify : public ::testing::TestWithParam<Dest> {};

}  // namespace

// Names a phone or a user may send that look like our own temporaries and
// folders: copied, verified and restorable; then a same-size edit in place
// with a new time reaches DEST (a WebDAV DEST without hashes included: its
// file is read back before "verified").
TEST_P(SecondCopyVerify, EveryNameIsCopiedVerifiedAndRestorableAndAnEditReachesDest) {
  TempDir d((std::string("tavri-verify-") + name_of(GetParam())).c_str());
  ASSERT_FALSE(d.path.empty());
  Destination dest(GetParam(), d.path);
  ASSERT_TRUE(dest.Start());
  TServerOptions opt;
  opt.env = rclone_env(dest.conf);
  TServer s(opt);
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::map<std::string, std::string> ann = {{".upload-1.jpg", random_bytes(30000, 1)},
                                                  {".thumb-x.jpg", random_bytes(20000, 2)},
                                                  {"IMG_1.jpg", random_bytes(25000, 3)}};
  const std::map<std::string, std::string> replaced = {{"c.jpg", random_bytes(15000, 4)}};
  upload(s, "ann", "public", "Trip", ann);
  upload(s, ".tavri-replaced", "private", "Home", replaced);
  EXPECT_EQ(s.Terminate(), 0);

  ASSERT_NE(s.Run({"--copy-to", dest.dest, "--pairing"}).err.find("Second copy: to " + dest.dest), std::string::npos);
  TRunResult now = s.Run({"--copy-now"}, 120000);
  ASSERT_EQ(now.status, 0) << now.err;
  EXPECT_NE(now.err.find("Second copy: up to date, verified ("), std::string::npos) << now.err;
  std::map<std::string, std::string> want;
  for (const auto& [name, body] : ann) want["ann/public/Trip/raw/" + name] = body;
  for (const auto& [name, body] : replaced) want[".tavri-replaced/private/Home/raw/" + name] = body;
  // Besides the files, DEST holds our own folder: its marker and the
  // catalogue's copy.
  std::map<std::string, std::string> at_dest = files_below(dest.folder);
  EXPECT_EQ(at_dest.count(".tavri-copy/library.json"), 1u);
  EXPECT_EQ(at_dest.count(".tavri-copy/catalogue.sqlite"), 1u);
  for (auto it = at_dest.begin(); it != at_dest.end();) {
    it = it->first.rfind(".tavri-copy/", 0) == 0 ? at_dest.erase(it) : std::next(it);
  }
  EXPECT_EQ(at_dest, want);

  // A stored file gone: it comes back from DEST.
  const std::string raw = s.data_dir() + "/ann/public/Trip/raw";
  ASSERT_EQ(::unlink((raw + "/.upload-1.jpg").c_str()), 0);
  ASSERT_EQ(::unlink((s.data_dir() + "/.tavri-replaced/private/Home/raw/c.jpg").c_str()), 0);
  for (const char* target : {"ann/public/Trip/.upload-1.jpg", ".tavri-replaced/private/Home/c.jpg"}) {
    TRunResult r = s.Run({"--restore", target}, 60000);
    EXPECT_EQ(r.status, 0) << target << ": " << r.err;
  }
  EXPECT_EQ(read_file(raw + "/.upload-1.jpg"), ann.at(".upload-1.jpg"));
  EXPECT_EQ(read_file(s.data_dir() + "/.tavri-replaced/private/Home/raw/c.jpg"), replaced.at("c.jpg"));

  // The same size, other bytes, a new time.
  const std::string edited = random_bytes(25000, 33);
  ASSERT_TRUE(write_file(raw + "/IMG_1.jpg", edited));
  const struct timespec later[2] = {{1800000000, 0}, {1800000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (raw + "/IMG_1.jpg").c_str(), later, 0), 0);
  now = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_NE(now.err.find("Second copy: up to date, verified ("), std::string::npos) << now.err;
  EXPECT_EQ(read_file(dest.folder + "/ann/public/Trip/raw/IMG_1.jpg"), edited);
  // The earlier bytes are kept under the replaced files' folder.
  bool kept = false;
  for (const auto& [rel, bytes] : files_below(dest.folder + "/.tavri-replaced")) {
    const std::string tail = "/ann/public/Trip/raw/IMG_1.jpg";
    if (rel.size() > tail.size() && rel.compare(rel.size() - tail.size(), tail.size(), tail) == 0 &&
        bytes == ann.at("IMG_1.jpg")) {
      kept = true;
    }
  }
  EXPECT_TRUE(kept);
}

// A file damaged here (size and time kept) is never sent: DEST keeps the
// good version and the check and the running server's log say so; after the restore the next copy is
// verified with no difference. A file altered at DEST is named as DEST's
// difference and the next copy puts it right, its altered bytes kept.
TEST_P(SecondCopyVerify, DamageHereIsNeverSentAndDamageAtDestIsPutRight) {
  TempDir d((std::string("tavri-verify-damage-") + name_of(GetParam())).c_str());
  ASSERT_FALSE(d.path.empty());
  Destination dest(GetParam(), d.path);
  ASSERT_TRUE(dest.Start());
  TServerOptions opt;
  opt.env = rclone_env(dest.conf);
  // Every confirmation is due again at each run: the whole DEST is compared.
  opt.env.push_back({"TAVRI_TEST_CHECK_PERIOD_MS", "1"});
  TServer s(opt);
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::map<std::string, std::string> files = {{"a.jpg", random_bytes(40000, 11)},
                                                    {"b.jpg", random_bytes(41000, 12)}};
  upload(s, "bea", "private", "Cam", files);
  EXPECT_EQ(s.Terminate(), 0);
  ASSERT_EQ(s.Run({"--copy-to", dest.dest, "--pairing"}).err.find("cannot"), std::string::npos);
  ASSERT_EQ(s.Run({"--copy-now"}, 120000).status, 0);

  const std::string raw = s.data_dir() + "/bea/private/Cam/raw";
  overwrite_in_place(raw + "/a.jpg", 1000, "rotten bytes");
  TRunResult check = s.Run({"--check"}, 60000);
  ASSERT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find("damaged: bea/private/Cam/a.jpg"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("the second copy holds the good version of "), std::string::npos) << check.out;
  // The running server tells the damage the catalogue knows in the same words.
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string line_head = "damaged: bea/private/Cam/a.jpg: damaged since ";
  ASSERT_TRUE(s.WaitForStderr(line_head, 60000)) << s.Stderr();
  const std::string log = s.Stderr();
  const size_t at = log.find(line_head);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(", the second copy holds the good version of "), std::string::npos) << line;
  EXPECT_EQ(line.find("the phone may still have it"), std::string::npos) << line;
  EXPECT_EQ(s.Terminate(), 0);
  TRunResult copied = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(read_file(dest.folder + "/bea/private/Cam/raw/a.jpg"), files.at("a.jpg"));
  EXPECT_EQ(copied.err.find("differ"), std::string::npos) << copied.err;
  TRunResult restored = s.Run({"--restore", "bea/private/Cam/a.jpg"}, 60000);
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(read_file(raw + "/a.jpg"), files.at("a.jpg"));
  copied = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.err.find("differ"), std::string::npos) << copied.err;

  // Altered at DEST, size kept.
  std::string altered = files.at("b.jpg");
  altered.replace(500, 10, "ALTEREDxxx");
  ASSERT_TRUE(write_file(dest.folder + "/bea/private/Cam/raw/b.jpg", altered));
  TRunResult found = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(found.status, 1) << found.err;
  EXPECT_NE(found.err.find("DEST differs from the catalogue's digest: bea/private/Cam/raw/b.jpg"), std::string::npos)
      << found.err;
  EXPECT_EQ(read_file(raw + "/b.jpg"), files.at("b.jpg"));
  TRunResult mended = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_NE(mended.err.find("Second copy: up to date, verified ("), std::string::npos) << mended.err;
  EXPECT_EQ(read_file(dest.folder + "/bea/private/Cam/raw/b.jpg"), files.at("b.jpg"));
  bool kept = false;
  for (const auto& [rel, bytes] : files_below(dest.folder + "/.tavri-replaced")) {
    if (bytes == altered) kept = true;
  }
  EXPECT_TRUE(kept) << "the altered bytes are not under the backup folder";
}

INSTANTIATE_TEST_SUITE_P(Destinations, SecondCopyVerify, ::testing::Values(Dest::kFolder, Dest::kWebDav, Dest::kSftp),
                         [](const ::testing::TestParamInfo<Dest>& p) { return std::string(name_of(p.param)); });

// A WebDAV remote that stops answering in the middle of a copy (its process
// stopped, its connections left open): the running server stops the copy as
// stalled and plans a retry; once the remote answers again, the retry
// completes and verifies.
TEST(SecondCopyStall, HangingRemoteIsStoppedAsStalledAndRetried) {
  TempDir d("tavri-verify-stall");
  ASSERT_FALSE(d.path.empty());
  Destination dest(Dest::kWebDav, d.path);
  ASSERT_TRUE(dest.Start());
  TServerOptions opt;
  opt.env = rclone_env(dest.conf);
  opt.env.push_back({"TAVRI_TEST_COPY_STALL_MS", "5000"});
  opt.env.push_back({"TAVRI_TEST_COPY_RETRY_MS", "4000"});
  TServer s(opt);
  const std::string big = random_bytes(24000000, 5);
  ASSERT_TRUE(write_file(s.MakeRaw("ann", "public", "Trip") + "/MOV_1.mov", big));
  ASSERT_EQ(s.Run({"--root", s.root(), "--copy-to", dest.dest, "--copy-bwlimit", "1M", "--pairing"}).err.find("cannot"),
            std::string::npos);
  ASSERT_TRUE(s.start()) << s.Stderr();
  const pid_t pid = static_cast<pid_t>(dest.server->pid());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(s.WaitForStderr("Second copy: copying to " + dest.dest + ", ", 60000)) << s.Stderr();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const bool stalled = s.WaitForStderr("Second copy failed: DEST stalled: no data for 5 s", 90000);
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(stalled) << s.Stderr();
  EXPECT_NE(s.Stderr().find("no data for 5 s; next try at "), std::string::npos) << s.Stderr();
  ASSERT_TRUE(s.WaitForStderr("Second copy: up to date, verified (", 120000)) << s.Stderr();
  EXPECT_TRUE(read_file(dest.folder + "/ann/public/Trip/raw/MOV_1.mov") == big);
  EXPECT_EQ(s.Terminate(), 0);
}
