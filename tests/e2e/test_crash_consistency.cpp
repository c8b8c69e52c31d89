// Crash consistency of uploads: several connections upload while the server
// is killed with SIGKILL at a random moment, twenty times over. After every
// restart each file of every raw folder is byte-identical to a version that
// was sent whole, files confirmed before a kill are still there, the start-up
// scan has removed every ".upload-*" temporary, and cfg.txt is a whole
// configuration.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "tests/support/digest_text.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"

using namespace tavri;
using tavri::test::md5_hex;

namespace {

constexpr int kRounds = 20;
constexpr int kConnections = 4;
// Each connection uploads until the server is killed, at most this many files.
constexpr int kMaxFilesPerConnection = 400;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What may be found on disk: for each stored path, the digests of every
// version whose upload was started (a version only ever lands whole).
class SentVersions {
 public:
  void Add(const std::string& path, const std::string& md5) {
    std::lock_guard<std::mutex> g(lock_);
    versions_[path].insert(md5);
  }
  bool Allowed(const std::string& path, const std::string& md5) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = versions_.find(path);
    return it != versions_.end() && it->second.count(md5) == 1;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::set<std::string>> versions_;
};

std::string content(std::mt19937& rng, size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class CrashConsistencyTest : public ::testing::Test {
 protected:
  static TServerOptions Options() {
    TServerOptions o;
    // No ffmpeg on the server's PATH: thumbnails fail at once instead of
    // starting a child per upload; they are not what this test is about.
    o.env.emplace_back("PATH", "/nonexistent-tavri-bin");
    return o;
  }
  CrashConsistencyTest() : server_(Options()) {}

  void SetUp() override {
    if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
    ASSERT_TRUE(server_.start()) << server_.Stderr();
    token_ = server_.token();
    ASSERT_FALSE(token_.empty());
  }

  std::string RawPath(const std::string& user, const std::string& access, const std::string& album,
                      const std::string& name) {
    return server_.data_dir() + "/" + user + "/" + access + "/" + album + "/raw/" + name;
  }

  // One connection uploading files back to back until the server goes away.
  void Uploader(int round, int conn, std::atomic<int>* started) {
    std::mt19937 rng(static_cast<unsigned>(round * 1000 + conn));
    TClient c(5000);
    if (!c.Connect(server_.port())) return;
    const std::string user = conn % 2 ? "u1" : "u2";
    const std::string access = conn % 3 ? "private" : "public";
    const std::string album = "A" + std::to_string(conn % 2);
    for (int i = 0; i < kMaxFilesPerConnection; i++) {
      // A few names per connection, so later rounds overwrite earlier files.
      std::string name = "c" + std::to_string(conn) + "_" + std::to_string(i % 5) + ".bin";
      std::string body = content(rng, 1 + rng() % 24000);
      sent_.Add(RawPath(user, access, album, name), md5_hex(body.data(), body.size()));
      THeaders h = tclient_push_headers(i == 0 ? token_ : "", i == 0 ? user : "", access, album, name, body.size());
      // Sent in pieces so that a kill often lands in the middle of a body.
      std::string bytes = TClient::BuildHeaders(h) + body;
      for (size_t off = 0; off < bytes.size(); off += 4000) {
        if (!c.SendRaw(bytes.data() + off, std::min<size_t>(4000, bytes.size() - off))) return;
        if (off == 0) started->fetch_add(1);
      }
      attempted_++;
    }
  }

  // A file uploaded and then seen by the server ("fsize") before the kill.
  bool UploadConfirmed(const std::string& name, const std::string& body) {
    const std::string path = RawPath("u1", "private", "Settled", name);
    sent_.Add(path, md5_hex(body.data(), body.size()));
    {
      TClient c(10000);
      if (!c.Connect(server_.port())) return false;
      if (!c.SendRaw(
              TClient::BuildHeaders(tclient_push_headers(token_, "u1", "private", "Settled", name, body.size())) +
              body)) {
        return false;
      }
      c.ShutdownWrite();
      if (!c.WaitClosed()) return false;
    }
    TClient q(10000);
    if (!q.Connect(server_.port())) return false;
    if (!q.SendHeaders({{"cmd", "fsize"},
                        {"token", token_},
                        {"user", "u1"},
                        {"access", "private"},
                        {"owner", "u1"},
                        {"dir", "Settled"},
                        {"fname", name}})) {
      return false;
    }
    std::string block;
    if (!q.ReadHeaderBlock(&block)) return false;
    if (TClient::ParseHeaders(block)["flen"] != std::to_string(body.size())) return false;
    confirmed_[path] = body;
    return true;
  }

  // Walks the store after a restart.
  void CheckStore(int round) {
    SCOPED_TRACE("after kill " + std::to_string(round));
    const std::string data = server_.data_dir();
    int files = 0;
    for (const std::string& user : names_in(data)) {
      for (const char* access : {"private", "public"}) {
        std::string access_dir = data + "/" + user + "/" + access;
        for (const std::string& album : names_in(access_dir)) {
          std::string album_dir = access_dir + "/" + album;
          for (const std::string& n : names_in(album_dir)) {
            EXPECT_NE(n.rfind(".upload-", 0), 0u) << "temporary survived the start: " << album_dir << "/" << n;
          }
          for (const std::string& n : names_in(album_dir + "/raw")) {
            std::string p = album_dir + "/raw/" + n;
            std::string bytes = read_file(p);
            EXPECT_TRUE(sent_.Allowed(p, md5_hex(bytes.data(), bytes.size())))
                << p << " (" << bytes.size() << " bytes) is no version that was sent";
            files++;
            verified_bytes_ += bytes.size();
          }
        }
      }
    }
    verified_files_ += files;
    for (const auto& c : confirmed_) EXPECT_EQ(read_file(c.first), c.second) << c.first << " was lost";

    std::string cfg = read_file(server_.app_data() + "/cfg.txt");
    nlohmann::json j = nlohmann::json::parse(cfg, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "cfg.txt is no whole JSON text: " << cfg;
    ASSERT_TRUE(j.is_object() && j.contains("root") && j["root"].is_string()) << cfg;
    EXPECT_EQ(j["root"].get<std::string>(), server_.root());
  }

  TServer server_;
  std::string token_;
  SentVersions sent_;
  std::map<std::string, std::string> confirmed_;
  std::atomic<int> attempted_{0};
  long verified_files_ = 0;
  long long verified_bytes_ = 0;
};

TEST_F(CrashConsistencyTest, RandomKillsDuringUploadsLeaveOnlyWholeFiles) {
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  std::printf("kill timing seed %u\n", seed);
  int kills = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    ASSERT_TRUE(
        UploadConfirmed("settled" + std::to_string(round) + ".bin", "settled content " + std::to_string(round)));

    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; c++)
      threads.emplace_back([this, round, c, &started] { Uploader(round, c, &started); });
    // Kill at a random moment of the uploads.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    EXPECT_EQ(server_.Kill(), 128 + 9);
    kills++;
    for (std::thread& t : threads) t.join();

    // The restart runs the start-up scan, which deletes stale temporaries;
    // its cost line marks the end of the scan.
    ASSERT_TRUE(server_.start()) << server_.Stderr();
    ASSERT_TRUE(server_.WaitForStderr("scan_root cost", 30000)) << server_.Stderr();
    CheckStore(round);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(kills, kRounds);
  EXPECT_GT(verified_files_, 0);
  // The kills did cut uploads off: the start-up scans found their temporaries.
  const std::string out = server_.AllStdout();
  int removed = 0;
  for (size_t at = out.find("sdb remove stale upload"); at != std::string::npos;
       at = out.find("sdb remove stale upload", at + 1)) {
    removed++;
  }
  EXPECT_GT(removed, 0);
  std::printf(
      "kills survived: %d, uploads sent whole: %d, temporaries removed at start: %d, "
      "files verified: %ld, bytes verified: %lld\n",
      kills, attempted_.load(), removed, verified_files_, verified_bytes_);
  // The server that came back serves as before.
  TClient c;
  ASSERT_TRUE(c.Connect(server_.port()));
  ASSERT_TRUE(c.SendHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", token_}}));
  std::string block;
  ASSERT_TRUE(c.ReadHeaderBlock(&block));
  EXPECT_EQ(block.rfind("authr:1\r\n", 0), 0u) << block;
}

}  // namespace
