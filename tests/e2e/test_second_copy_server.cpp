// The second copy end to end: a real tavri-server receives a backup of 30
// files in 3 albums from a phone, and rclone copies it to a local folder and
// to a WebDAV remote served by `rclone serve webdav` on 127.0.0.1 with a user
// and password in a test rclone configuration. DEST must then hold every raw
// file byte for byte and nothing else of ours (no thumbnail, file list or
// temporary). Also: the remote killed in the middle of a copy, a file changed
// after its copy, a DEST on a full small tmpfs, and files restored from the
// copy.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/digest_text.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/rclone_serve.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

namespace {

namespace fs = std::filesystem;

// Every regular file below `dir` (relative path -> bytes), leaving out the
// folder `skip` at its top.
std::map<std::string, std::string> tree_of(const std::string& dir, const std::set<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (skip.count(rel) != 0 && it->is_directory()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = read_file(it->path().string());
  }
  return out;
}

// The raw files of a data folder: USER/ACCESS/ALBUM/raw/NAME.
std::map<std::string, std::string> raw_files_of(const std::string& data) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, bytes] : tree_of(data)) {
    const fs::path p(rel);
    auto parts = std::vector<std::string>(p.begin(), p.end());
    if (parts.size() == 5 && parts[3] == "raw" && parts[4].rfind(".upload-", 0) != 0) out[rel] = bytes;
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A phone's backup: 30 files in 3 albums, one real picture per album (its
// thumbnail is made) and pseudo-random bytes for the rest. Returns when every
// file is stored and every album's thumbnail is there.
void back_up_thirty_files(TServer& s) {
  TempDir pics("tavri-copy-pics");
  ASSERT_FALSE(pics.path.empty());
  const char* albums[] = {"Trip", "Home", "Zoo"};
  for (int a = 0; a < 3; ++a) {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    const std::string access = a == 1 ? "private" : "public";
    for (int i = 0; i < 10; ++i) {
      std::string name, body;
      if (i == 0) {
        name = "pic.png";
        body = read_file(make_png(pics.path, 64, 48, "p" + std::to_string(a) + ".png"));
        ASSERT_FALSE(body.empty());
      } else {
        name = "IMG_" + std::to_string(a * 10 + i) + (i % 3 == 0 ? ".mp4" : ".jpg");
        body = random_bytes(1000 + 997 * i, static_cast<uint32_t>(a * 100 + i));
      }
      ASSERT_TRUE(
          c.SendHeaders(tclient_push_headers(i == 0 ? s.token() : "", "ann", access, albums[a], name, body.size())));
      ASSERT_TRUE(c.SendRaw(body));
      ASSERT_TRUE(wait_file(s.data_dir() + "/ann/" + access + "/" + albums[a] + "/raw/" + name,
                            static_cast<long long>(body.size()), 30000));
    }
    ASSERT_TRUE(wait_for(
        [&] { return path_exists(s.data_dir() + "/ann/" + access + "/" + albums[a] + "/thumb/pic.png.jpg"); }, 60));
  }
  // A hidden temporary of an upload in progress and a file list, as they stand
  // beside the raw files while phones send and list.
  ASSERT_TRUE(write_file(s.data_dir() + "/ann/public/Trip/.upload-Tmp123", random_bytes(500, 9)));
  ASSERT_TRUE(write_file(s.data_dir() + "/ann/flist/public/Trip.txt", "IMG_1.jpg\n"));
}

// DEST holds exactly the raw files of the data folder, byte for byte.
void expect_copy_of_raw_files(const std::string& data, const std::string& dest) {
  const auto raw = raw_files_of(data);
  EXPECT_EQ(raw.size(), 30u);
  // Our own folders at DEST: the replaced files, the marker and the catalogue.
  const auto copied = tree_of(dest, {".tavri-replaced", ".tavri-copy"});
  EXPECT_EQ(copied.size(), raw.size());
  for (const auto& [rel, bytes] : raw) {
    auto it = copied.find(rel);
    ASSERT_NE(it, copied.end()) << rel << " is not on DEST";
    EXPECT_TRUE(it->second == bytes) << rel << " differs on DEST";
  }
  for (const auto& [rel, bytes] : copied) EXPECT_EQ(raw.count(rel), 1u) << rel << " should not be on DEST";
}

// Short rclone retries, so that a failure ends the run within seconds; our
// own retries are the program's.
std::vector<std::pair<std::string, std::string>> rclone_env(const std::string& conf) {
  return {{"RCLONE_CONFIG", conf}, {"RCLONE_RETRIES", "1"}, {"RCLONE_LOW_LEVEL_RETRIES", "1"}};
}

}  // namespace

// A folder DEST: the start-up copy, the copy after the backup ended (the
// running server's 30 s of quiet), --copy-now, and a file changed afterwards.
TEST(SecondCopyServer, LocalFolderHoldsEveryRawFileAndKeepsReplacedOnes) {
  TempDir d("tavri-copy-local");
  ASSERT_FALSE(d.path.empty());
  const std::string dest = d.path + "/disk";
  make_dirs(dest);
  ASSERT_TRUE(write_file(d.path + "/rclone.conf", ""));
  TServerOptions opt;
  opt.args = {"--copy-to", dest};
  opt.env = rclone_env(d.path + "/rclone.conf");
  TServer s(opt);
  ASSERT_TRUE(s.start()) << s.Stderr();
  ASSERT_TRUE(s.WaitForStderr("Second copy: up to date, verified (", 60000)) << s.Stderr();
  EXPECT_NE(tserver_read_file(s.app_data() + "/cfg.txt").find("\"copy_to\":\"" + dest + "\""), std::string::npos);

  back_up_thirty_files(s);
  ASSERT_TRUE(s.WaitForStderr("backup ended: user \"ann\", 30 files", 120000)) << s.Stderr();
  ASSERT_TRUE(wait_for([&] { return count_of(s.Stderr(), "Second copy: up to date, verified (") >= 2; }, 120))
      << s.Stderr();
  const std::string log = s.Stderr();
  EXPECT_NE(log.find("Second copy: copying to " + dest), std::string::npos) << log;
  EXPECT_NE(log.find("Second copy: checking " + dest), std::string::npos) << log;
  expect_copy_of_raw_files(s.data_dir(), dest);
  EXPECT_EQ(s.Terminate(), 0);

  TRunResult now = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_NE(now.err.find("Second copy: up to date, verified ("), std::string::npos) << now.err;
  expect_copy_of_raw_files(s.data_dir(), dest);

  // A raw file changed after its copy: the next copy keeps the earlier
  // version under DEST/.tavri-replaced/<time>/, and nothing is deleted.
  const std::string rel = "ann/public/Trip/raw/IMG_1.jpg";
  const std::string before = read_file(s.data_dir() + "/" + rel);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(write_file(s.data_dir() + "/" + rel, random_bytes(5000, 77)));
  fs::remove(s.data_dir() + "/ann/public/Trip/raw/IMG_2.jpg");
  now = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(read_file(dest + "/" + rel), random_bytes(5000, 77));
  EXPECT_TRUE(path_exists(dest + "/ann/public/Trip/raw/IMG_2.jpg")) << "a deletion went to DEST";
  const auto replaced = tree_of(dest + "/.tavri-replaced");
  ASSERT_EQ(replaced.size(), 1u);
  const std::string kept = replaced.begin()->first;  // <time>/USER/ACCESS/ALBUM/raw/NAME
  EXPECT_EQ(kept.substr(kept.find('/') + 1), rel) << kept;
  EXPECT_TRUE(replaced.begin()->second == before);

  // Not configured: exit 2; --copy-to none stops it.
  TRunResult off = s.Run({"--copy-to", "none", "--pairing"}, 30000);
  EXPECT_NE(off.err.find("Second copy: off"), std::string::npos) << off.err;
  EXPECT_EQ(s.Run({"--copy-now"}, 30000).status, 2);
}

// A WebDAV DEST behind a user and password, killed in the middle of a copy
// and started again.
TEST(SecondCopyServer, WebDavRemoteSurvivesBeingKilledMidCopy) {
  TempDir d("tavri-copy-dav");
  ASSERT_FALSE(d.path.empty());
  WebDav dav(d.path);
  ASSERT_TRUE(dav.Start());
  TServerOptions opt;
  opt.env = rclone_env(dav.conf());
  TServer s(opt);
  ASSERT_TRUE(s.start()) << s.Stderr();
  back_up_thirty_files(s);
  EXPECT_EQ(s.Terminate(), 0);

  TRunResult set = s.Run({"--copy-to", "dav:photos", "--pairing"}, 30000);
  ASSERT_NE(set.err.find("Second copy: to dav:photos"), std::string::npos) << set.err;
  TRunResult now = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_NE(now.err.find("Second copy: up to date, verified ("), std::string::npos) << now.err;
  expect_copy_of_raw_files(s.data_dir(), dav.folder() + "/photos");
  EXPECT_EQ(now.err.find("pass-Wd7"), std::string::npos);

  // A large new file, copied slowly; the remote dies once it has begun.
  const std::string big = random_bytes(6000000, 42);
  ASSERT_TRUE(write_file(s.MakeRaw("ann", "public", "Trip") + "/MOV_9.mov", big));
  ASSERT_EQ(s.Run({"--copy-bwlimit", "400k", "--pairing"}, 30000).err.find("cannot"), std::string::npos);
  const pid_t dav_pid = static_cast<pid_t>(dav.pid());
  ASSERT_GT(dav_pid, 0);
  std::thread killer([&] {
    wait_for([&] { return path_exists(dav.folder() + "/photos/ann/public/Trip/raw/MOV_9.mov"); }, 60);
    ::kill(dav_pid, SIGKILL);
  });
  TRunResult broken = s.Run({"--copy-now"}, 120000);
  killer.join();
  dav.Kill();
  EXPECT_EQ(broken.status, 1) << broken.err;
  EXPECT_NE(broken.err.find("Second copy failed: DEST unreachable"), std::string::npos) << broken.err;

  ASSERT_TRUE(dav.Start());
  ASSERT_EQ(s.Run({"--copy-bwlimit", "none", "--pairing"}, 30000).err.find("cannot"), std::string::npos);
  TRunResult again = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("Second copy: up to date, verified ("), std::string::npos) << again.err;
  EXPECT_TRUE(read_file(dav.folder() + "/photos/ann/public/Trip/raw/MOV_9.mov") == big);

  // Wrong credentials: said in plain words.
  dav.AddWrongPasswordRemote();
  ASSERT_EQ(s.Run({"--copy-to", "davbad:photos", "--pairing"}, 30000).err.find("cannot"), std::string::npos);
  TRunResult refused = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("Second copy failed: authentication failed"), std::string::npos) << refused.err;
}

// A DEST on a small tmpfs that a file does not fit on: a clear "full"
// failure, and the local files stay as they are.
TEST(SecondCopyServer, FullDestinationIsSaid) {
  TempDir d("tavri-copy-full");
  ASSERT_FALSE(d.path.empty());
  const std::string small = d.path + "/small";
  make_dirs(small);
  if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  ASSERT_TRUE(write_file(d.path + "/rclone.conf", ""));
  TServerOptions opt;
  opt.env = rclone_env(d.path + "/rclone.conf");
  TServer s(opt);
  const std::string raw = s.MakeRaw("ann", "public", "Trip");
  const std::string big = random_bytes(1000000, 8);
  ASSERT_TRUE(write_file(raw + "/MOV_1.mov", big));
  ASSERT_TRUE(write_file(raw + "/IMG_1.jpg", random_bytes(2000, 9)));
  ASSERT_EQ(s.Run({"--root", s.root(), "--copy-to", small, "--pairing"}, 30000).err.find("cannot"), std::string::npos);
  TRunResult now = s.Run({"--copy-now"}, 120000);
  EXPECT_EQ(now.status, 1) << now.err;
  EXPECT_NE(now.err.find("Second copy failed: DEST full"), std::string::npos) << now.err;
  EXPECT_TRUE(read_file(raw + "/MOV_1.mov") == big);
}

namespace {

// Bytes `patch` written over `path` at `offset` in place, and its size and
// times put back, as a failing disk leaves a file: the catalogue's check
// calls such a file damaged.
void damage_in_place(const std::string& path, off_t offset, const std::string& patch) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), offset), static_cast<ssize_t>(patch.size()));
  ::close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The names of the hidden temporaries beside an album's raw folder.
std::vector<std::string> temporaries_of(const std::string& album_dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(album_dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".upload-", 0) == 0) out.push_back(n);
  }
  return out;
}

// Everything inotify says happened to the name `name` in `dir` while `run`
// ran, as IN_* bits.
uint32_t events_on(const std::string& dir, const std::string& name, const std::function<void()>& run) {
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return 0;
  ::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  run();
  uint32_t seen = 0;
  alignas(struct inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      if (e->len > 0 && name == e->name) seen |= e->mask;
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  ::close(in);
  return seen;
}

}  // namespace

// Restore from a folder DEST: a damaged file comes back byte for byte through
// a temporary and a rename (inotify never sees raw/NAME written), a removed
// one too with its thumbnail; a copy whose bytes are not the catalogue's
// digest, or that has no such file, replaces nothing.
TEST(SecondCopyServer, RestoreFetchesDamagedAndRemovedFilesBackOnlyWithTheirDigest) {
  TempDir d("tavri-copy-restore");
  ASSERT_FALSE(d.path.empty());
  const std::string dest = d.path + "/disk";
  make_dirs(dest);
  ASSERT_TRUE(write_file(d.path + "/rclone.conf", ""));
  TServerOptions opt;
  opt.args = {"--copy-to", dest};
  opt.env = rclone_env(d.path + "/rclone.conf");
  TServer s(opt);
  ASSERT_TRUE(s.start()) << s.Stderr();

  std::map<std::string, std::string> sent;
  {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    sent["pic.png"] = read_file(make_png(d.path, 64, 48, "pic.png"));
    for (int i = 1; i <= 3; ++i) sent["IMG_" + std::to_string(i) + ".jpg"] = random_bytes(150000 + i * 1000, 60 + i);
    bool first = true;
    for (const auto& [name, body] : sent) {
      ASSERT_FALSE(body.empty());
      ASSERT_TRUE(
          c.SendHeaders(tclient_push_headers(first ? s.token() : "", "ann", "public", "Trip", name, body.size())));
      ASSERT_TRUE(c.SendRaw(body));
      first = false;
    }
  }
  const std::string album = s.data_dir() + "/ann/public/Trip";
  const std::string raw = album + "/raw";
  // Every digest is in the catalogue once a restore finds each file whole.
  for (const auto& entry : sent) {
    const std::string& name = entry.first;
    ASSERT_TRUE(wait_for([&] { return s.Run({"--restore", "ann/public/Trip/" + name}).status == 0; }, 60)) << name;
  }
  ASSERT_TRUE(wait_for([&] { return path_exists(album + "/thumb/pic.png.jpg"); }, 60));
  EXPECT_EQ(s.Terminate(), 0);
  TRunResult whole = s.Run({"--restore", "ann/public/Trip/IMG_1.jpg"});
  EXPECT_EQ(whole.status, 0);
  EXPECT_NE(whole.err.find("ann/public/Trip/IMG_1.jpg is whole: nothing to restore"), std::string::npos) << whole.err;
  ASSERT_EQ(s.Run({"--copy-now"}, 120000).status, 0);

  // Damaged in place and removed: the check reports both.
  struct stat original {};
  ASSERT_EQ(::stat((raw + "/IMG_1.jpg").c_str(), &original), 0);
  damage_in_place(raw + "/IMG_1.jpg", 4000, "rotten bytes");
  ASSERT_EQ(::unlink((raw + "/pic.png").c_str()), 0);
  ASSERT_EQ(::unlink((album + "/thumb/pic.png.jpg").c_str()), 0);
  TRunResult check = s.Run({"--check"}, 60000);
  ASSERT_EQ(check.status, 1) << check.out;
  ASSERT_NE(check.out.find("damaged: ann/public/Trip/IMG_1.jpg"), std::string::npos) << check.out;
  ASSERT_NE(check.out.find("removed: ann/public/Trip/pic.png"), std::string::npos) << check.out;

  TRunResult restored;
  const uint32_t seen = events_on(raw, "IMG_1.jpg", [&] {
    restored = s.Run({"--restore", "ann/public/Trip/IMG_1.jpg"}, 60000);
  });
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.err.find("ann/public/Trip/IMG_1.jpg restored from the second copy"), std::string::npos)
      << restored.err;
  EXPECT_TRUE(read_file(raw + "/IMG_1.jpg") == sent["IMG_1.jpg"]);
  EXPECT_TRUE(seen & IN_MOVED_TO) << std::hex << seen;
  EXPECT_EQ(seen & (IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE), 0u) << "raw/IMG_1.jpg was written in place";
  struct stat now {};
  ASSERT_EQ(::stat((raw + "/IMG_1.jpg").c_str(), &now), 0);
  EXPECT_EQ(now.st_mtim.tv_sec, original.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, original.st_mtim.tv_nsec);

  TRunResult back = s.Run({"--restore", "ann/public/Trip/pic.png"}, 60000);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(read_file(raw + "/pic.png") == sent["pic.png"]);
  EXPECT_TRUE(path_exists(album + "/thumb/pic.png.jpg")) << "no thumbnail made anew";
  check = s.Run({"--check"}, 60000);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("check: 4 files, 0 damaged, 0 removed"), std::string::npos) << check.out;

  // The copy's bytes are not the catalogue's digest, or the copy has no such
  // file: refused, the local file left as it is, no temporary left.
  damage_in_place(raw + "/IMG_2.jpg", 100, "local rot");
  damage_in_place(dest + "/ann/public/Trip/raw/IMG_2.jpg", 200, "copy rot");
  damage_in_place(raw + "/IMG_3.jpg", 100, "local rot");
  ASSERT_EQ(::unlink((dest + "/ann/public/Trip/raw/IMG_3.jpg").c_str()), 0);
  const std::string rotten2 = read_file(raw + "/IMG_2.jpg");
  const std::string rotten3 = read_file(raw + "/IMG_3.jpg");
  struct Refused {
    const char* name;
    const char* says;
  } refused[] = {
      {"IMG_2.jpg", "the second copy's file differs from the catalogue's digest"},
      {"IMG_3.jpg", "the second copy has no such file"},
  };
  for (const Refused& r : refused) {
    TRunResult no = s.Run({"--restore", std::string("ann/public/Trip/") + r.name}, 60000);
    EXPECT_EQ(no.status, 1) << r.name << ": " << no.err;
    EXPECT_NE(no.err.find(r.says), std::string::npos) << no.err;
  }
  EXPECT_TRUE(read_file(raw + "/IMG_2.jpg") == rotten2);
  EXPECT_TRUE(read_file(raw + "/IMG_3.jpg") == rotten3);
  EXPECT_TRUE(temporaries_of(album).empty());

  // What cannot be restored at all.
  for (const char* target : {"ann/public/Trip/none.jpg", "ann/Trip/IMG_1.jpg", "ann/shared/Trip/IMG_1.jpg"}) {
    EXPECT_EQ(s.Run({"--restore", target}).status, 2) << target;
  }
  ASSERT_NE(s.Run({"--copy-to", "none", "--pairing"}).err.find("Second copy: off"), std::string::npos);
  TRunResult off = s.Run({"--restore", "ann/public/Trip/IMG_2.jpg"});
  EXPECT_EQ(off.status, 2);
  EXPECT_NE(off.err.find("no second copy is set"), std::string::npos) << off.err;
}

// A stored file cut short (and one cut to 0 bytes), their times kept, is
// damage, not an edit: --restore fetches each back to the bytes that arrived.
// A file edited with a new time is the person's and is kept.
TEST(SecondCopyServer, RestoreFetchesAFileCutShortWithItsTimeKept) {
  TempDir d("tavri-copy-cut");
  ASSERT_FALSE(d.path.empty());
  const std::string dest = d.path + "/disk";
  make_dirs(dest);
  ASSERT_TRUE(write_file(d.path + "/rclone.conf", ""));
  TServerOptions opt;
  opt.args = {"--copy-to", dest};
  opt.env = rclone_env(d.path + "/rclone.conf");
  TServer s(opt);
  ASSERT_TRUE(s.start()) << s.Stderr();
  std::map<std::string, std::string> sent = {{"cut.jpg", random_bytes(120000, 81)},
                                             {"empty.jpg", random_bytes(50000, 82)},
                                             {"edit.jpg", random_bytes(70000, 83)}};
  {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    bool first = true;
    for (const auto& [name, body] : sent) {
      ASSERT_TRUE(
          c.SendHeaders(tclient_push_headers(first ? s.token() : "", "bea", "private", "Cam", name, body.size())));
      ASSERT_TRUE(c.SendRaw(body));
      first = false;
    }
  }
  const std::string raw = s.data_dir() + "/bea/private/Cam/raw";
  for (const auto& entry : sent) {
    const std::string& name = entry.first;
    ASSERT_TRUE(wait_for([&] { return s.Run({"--restore", "bea/private/Cam/" + name}).status == 0; }, 60)) << name;
  }
  EXPECT_EQ(s.Terminate(), 0);
  ASSERT_EQ(s.Run({"--copy-now"}, 120000).status, 0);

  struct Cut {
    const char* name;
    off_t size;
  };
  for (const Cut& cut : {Cut{"cut.jpg", 30000}, Cut{"empty.jpg", 0}}) {
    SCOPED_TRACE(cut.name);
    const std::string path = raw + "/" + cut.name;
    struct stat original {};
    ASSERT_EQ(::stat(path.c_str(), &original), 0);
    ASSERT_EQ(::truncate(path.c_str(), cut.size), 0);
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    TRunResult r = s.Run({"--restore", std::string("bea/private/Cam/") + cut.name}, 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("bea/private/Cam/") + cut.name + " restored from the second copy"),
              std::string::npos)
        << r.err;
    const std::string bytes = read_file(path);
    EXPECT_EQ(tavri::test::md5_hex(bytes.data(), bytes.size()),
              tavri::test::md5_hex(sent[cut.name].data(), sent[cut.name].size()));
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_mtim.tv_sec, original.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
  }

  const std::string edit = raw + "/edit.jpg";
  ASSERT_TRUE(write_file(edit, sent["edit.jpg"] + "edited"));
  const struct timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, edit.c_str(), later, 0), 0);
  TRunResult kept = s.Run({"--restore", "bea/private/Cam/edit.jpg"}, 60000);
  EXPECT_EQ(kept.status, 1) << kept.err;
  EXPECT_NE(kept.err.find("an edit, not damage"), std::string::npos) << kept.err;
  EXPECT_TRUE(read_file(edit) == sent["edit.jpg"] + "edited");

  TRunResult check = s.Run({"--check"}, 60000);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("check: 3 files, 0 damaged, 0 removed"), std::string::npos) << check.out;
}
