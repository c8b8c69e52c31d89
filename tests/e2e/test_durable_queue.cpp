// Uploads made durable by the server's queue of durability workers, seen from
// the phone: once the server has closed an upload connection, a new
// connection sees every file; a kill at any moment leaves only whole files and
// no temporary after the next start; a disk that fills while files wait ends
// uploads as disk-full without leaving anything half-visible.

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

std::string content(std::mt19937& rng, size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TServerOptions no_thumbnails() {
  TServerOptions o;
  // No ffmpeg on the server's PATH: thumbnails fail at once; they are not
  // what these tests are about.
  o.env.emplace_back("PATH", "/nonexistent-tavri-bin");
  return o;
}

// One request on a new connection; its answer's header lines.
std::map<std::string, std::string> ask(int port, const THeaders& request) {
  TClient c(30000);
  if (!c.Connect(port) || !c.SendHeaders(request)) return {};
  std::string block;
  if (!c.ReadHeaderBlock(&block)) return {};
  return TClient::ParseHeaders(block);
}

// Pushes every (name, body) on one connection, then closes the phone's side
// and waits for the server's close. False when the server went away first.
bool push_all(int port, const std::string& token, const std::string& album,
              const std::vector<std::pair<std::string, std::string>>& files) {
  TClient c(30000);
  if (!c.Connect(port)) return false;
  for (size_t i = 0; i < files.size(); ++i) {
    THeaders h = tclient_push_headers(i == 0 ? token : "", i == 0 ? "u1" : "", "private", album, files[i].first,
                                      files[i].second.size());
    if (!c.SendRaw(TClient::BuildHeaders(h) + files[i].second)) return false;
  }
  c.ShutdownWrite();
  return c.WaitClosed();
}

std::string lsn_count(int port, const std::string& token, const std::string& album) {
  return ask(port, {{"cmd", "lsn"}, {"token", token}, {"user", "u1"}, {"access", "private"}, {"dir", album}})["count"];
}

TEST(DurableQueueE2E, EveryFileIsSeenOnANewConnectionOnceTheUploadConnectionClosed) {
  if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
  TServer server(no_thumbnails());
  ASSERT_TRUE(server.start()) << server.Stderr();
  const std::string token = server.token();
  constexpr int kRepeats = 50;
  constexpr int kFiles = 200;
  std::mt19937 rng(26);
  for (int r = 0; r < kRepeats; ++r) {
    SCOPED_TRACE("repeat " + std::to_string(r));
    const std::string album = "Burst" + std::to_string(r);
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kFiles; ++i) files.emplace_back("IMG_" + std::to_string(i) + ".jpg", content(rng, 2048 + i));
    ASSERT_TRUE(push_all(server.port(), token, album, files));
    // At once, each on its own new connection.
    EXPECT_EQ(lsn_count(server.port(), token, album), std::to_string(kFiles));
    auto has =
        ask(server.port(),
            {{"cmd", "hasfile"}, {"token", token}, {"user", "u1"}, {"owner", "u1"}, {"fname", files.back().first}});
    EXPECT_EQ(has["has"], "1");
    const std::string raw = server.data_dir() + "/u1/private/" + album + "/raw/";
    EXPECT_EQ(read_file(raw + files.back().first), files.back().second);
    // What the load wrote goes again, so the test holds its disk use to one album.
    for (const auto& f : files) unlink((raw + f.first).c_str());
  }
  EXPECT_EQ(server.Terminate(), 0);
}

// What may be found on disk: for each stored path, the digests of every
// version whose upload was started (a version only ever lands whole).
class Versions {
 public:
  void add(const std::string& path, const std::string& bytes) {
    std::lock_guard<std::mutex> g(lock_);
    sent_[path].insert(bytes);
  }
  bool allowed(const std::string& path, const std::string& bytes) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sent_.find(path);
    return it != sent_.end() && it->second.count(bytes) == 1;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::set<std::string>> sent_;
};

TEST(DurableQueueE2E, KillsDuringEightConnectionsLeaveOnlyWholeFilesAndNoTemporary) {
  if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
  TServer server(no_thumbnails());
  ASSERT_TRUE(server.start()) << server.Stderr();
  const std::string token = server.token();
  constexpr int kRounds = 6;
  constexpr int kConnections = 8;
  constexpr int kPushes = 50;
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 timing(seed);
  Versions sent;
  int files_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&, c] {
        std::mt19937 rng(static_cast<unsigned>(round * 100 + c));
        TClient t(5000);
        if (!t.Connect(server.port())) return;
        const std::string album = "K" + std::to_string(c % 4);
        for (int i = 0; i < kPushes; ++i) {
          // A few names per connection, so later versions replace earlier ones.
          const std::string name = "c" + std::to_string(c) + "_" + std::to_string(i % 7) + ".bin";
          const std::string body = content(rng, 1 + rng() % 65536);
          sent.add(server.data_dir() + "/u1/private/" + album + "/raw/" + name, body);
          THeaders h =
              tclient_push_headers(i == 0 ? token : "", i == 0 ? "u1" : "", "private", album, name, body.size());
          const std::string bytes = TClient::BuildHeaders(h) + body;
          for (size_t off = 0; off < bytes.size(); off += 8192) {
            if (!t.SendRaw(bytes.data() + off, std::min<size_t>(8192, bytes.size() - off))) return;
            if (off == 0) started.fetch_add(1);
          }
        }
        t.ShutdownWrite();
        t.WaitClosed();
      });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(timing() % 150000));
    EXPECT_EQ(server.Kill(), 128 + 9);
    for (std::thread& t : threads) t.join();

    ASSERT_TRUE(server.start()) << server.Stderr();
    ASSERT_TRUE(server.WaitForStderr("scan_root cost", 30000)) << server.Stderr();
    const std::string user_dir = server.data_dir() + "/u1/private";
    for (const std::string& album : names_in(user_dir)) {
      for (const std::string& n : names_in(user_dir + "/" + album)) {
        EXPECT_NE(n.rfind(".upload-", 0), 0u) << "temporary left after the start: " << album << "/" << n;
      }
      const std::string raw = user_dir + "/" + album + "/raw";
      for (const std::string& n : names_in(raw)) {
        const std::string p = raw + "/" + n;
        EXPECT_TRUE(sent.allowed(p, read_file(p))) << p << " is no whole version that was sent";
        files_seen++;
      }
    }
  }
  // The kills did not all land before the first file.
  EXPECT_GT(files_seen, 0);
  std::printf("kill timing seed %u, files checked %d\n", seed, files_seen);
}

// A tmpfs of a few MiB mounted on a folder, unmounted again on the way out.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    const std::string opts = std::string("size=") + size;
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(DurableQueueE2E, DiskThatFillsWhileFilesWaitEndsUploadsAsDiskFull) {
  if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
  TServer server(no_thumbnails());
  // The data folder itself is the small disk: 6 MiB for ten files of 1 MiB.
  ASSERT_TRUE(mkdir(server.root().c_str(), 0755) == 0 || errno == EEXIST);
  SmallDisk disk(server.data_dir(), "6m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  ASSERT_TRUE(server.start()) << server.Stderr();
  const std::string token = server.token();
  const std::string album_dir = server.data_dir() + "/u1/private/Full";
  const std::string raw = album_dir + "/raw/";

  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 10; ++i) files.emplace_back("F" + std::to_string(i) + ".bin", content(rng, 1 << 20));
  // The server ends the connection at the first upload the disk refuses; the
  // phone's sends may fail from then on.
  push_all(server.port(), token, "Full", files);
  ASSERT_TRUE(server.WaitForStderr("disk full", 20000)) << server.Stderr();

  const std::string count = lsn_count(server.port(), token, "Full");
  ASSERT_FALSE(count.empty());
  const int stored = std::stoi(count);
  EXPECT_LT(stored, 10) << "the disk never filled";
  for (const std::string& n : names_in(raw)) {
    const std::string bytes = read_file(raw + n);
    bool whole = false;
    for (const auto& f : files) whole = whole || (f.first == n && f.second == bytes);
    EXPECT_TRUE(whole) << n << " is visible but not a whole upload (" << bytes.size() << " bytes)";
  }
  for (const std::string& n : names_in(album_dir)) EXPECT_NE(n.rfind(".upload-", 0), 0u) << n << " was left";

  // Space is free again: later uploads are stored.
  for (const std::string& n : names_in(raw)) unlink((raw + n).c_str());
  std::vector<std::pair<std::string, std::string>> later;
  for (int i = 0; i < 3; ++i) later.emplace_back("L" + std::to_string(i) + ".bin", content(rng, 1 << 20));
  ASSERT_TRUE(push_all(server.port(), token, "Full", later));
  EXPECT_EQ(lsn_count(server.port(), token, "Full"), "3");
  for (const auto& f : later) EXPECT_EQ(read_file(raw + f.first), f.second) << f.first;
  EXPECT_EQ(server.Terminate(), 0);
}

}  // namespace
