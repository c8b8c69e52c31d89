// The tavri-server process: a second instance on a taken port, the standard
// options, and a clean stop on SIGINT / SIGTERM.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/waits.h"

namespace {

std::string sign_in(int port, const std::string& token) {
  TClient c;
  if (!c.Connect(port)) return "<no connection>";
  if (!c.SendHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", token}})) return "<send failed>";
  std::string all;
  c.ReadUntilClose(&all);
  return all;
}

bool has_upload_temp(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(".upload-", 0) == 0) return true;
  }
  return false;
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> names_with(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace

TEST(ServerProcess, SecondInstanceOnTheSamePortExitsZeroAndFirstKeepsServing) {
  TServer first;
  ASSERT_TRUE(first.start()) << first.Stderr();
  TServer second;
  ASSERT_TRUE(second.StartOnPort(first.port()));
  EXPECT_EQ(second.WaitExit(30000), 0) << second.Stderr();
  EXPECT_NE(second.Stderr().find("Another instance is running!"), std::string::npos) << second.Stderr();
  EXPECT_EQ(second.Stderr().find("server waiting"), std::string::npos);
  EXPECT_EQ(sign_in(first.port(), first.token()), "authr:1\r\ndev:mac\r\nver:1.0.0\r\n\r\n");
  EXPECT_TRUE(first.running());
}

TEST(ServerProcess, StandardOptions) {
  TServer s;
  struct {
    std::vector<std::string> args;
    int status;
    const char* out_has;
  } cases[] = {
      {{"--help"}, 0, "--reset-pairing"}, {{"--version"}, 0, "1.0.0"},        {{"--port", "0"}, 1, nullptr},
      {{"--port", "70000"}, 1, nullptr},  {{"--no-such-option"}, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TRunResult r = s.Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out_has) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err.find("server waiting"), std::string::npos) << "it started serving";
  }
}

TEST(ServerProcess, StopsCleanlyOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TServer s;
    ASSERT_TRUE(s.start()) << s.Stderr();
    // An idle connection and an upload half-way must not hold the exit.
    TClient idle;
    ASSERT_TRUE(idle.Connect(s.port()));
    TClient up;
    ASSERT_TRUE(up.Connect(s.port()));
    std::string half(200000, 'x');
    ASSERT_TRUE(up.SendHeaders(tclient_push_headers(s.token(), "u1", "private", "a", "big.mov", 400000)));
    ASSERT_TRUE(up.SendRaw(half));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!has_upload_temp(s.data_dir()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(has_upload_temp(s.data_dir())) << "the upload did not start";
    ASSERT_EQ(s.Signal(sig), 0);
    EXPECT_EQ(s.WaitExit(30000), 0) << s.Stderr();
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_FALSE(has_upload_temp(s.data_dir())) << "the broken-off upload left its temporary file";
    struct stat st;
    EXPECT_NE(::stat((s.data_dir() + "/u1/private/a/raw/big.mov").c_str(), &st), 0);
  }
}

TEST(ServerProcess, RootFromCfgGetsItsDataFolderBeforeTheFirstRequest) {
  // cfg.txt names an album root that exists but has no data folder yet (made
  // by hand, or the data folder was removed); no --root on the command line.
  TServerOptions opt;
  opt.with_root = false;
  TServer s(opt);
  std::filesystem::create_directories(s.app_data());
  std::filesystem::create_directories(s.root());
  {
    std::FILE* f = std::fopen((s.app_data() + "/cfg.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "{\"root\":\"%s\"}", s.root().c_str());
    std::fclose(f);
  }
  ASSERT_FALSE(std::filesystem::exists(s.data_dir()));
  ASSERT_TRUE(s.start()) << s.Stderr();
  // Checked before any connection is made.
  EXPECT_TRUE(std::filesystem::is_directory(s.data_dir())) << s.Stderr();
  EXPECT_EQ(sign_in(s.port(), s.token()), "authr:1\r\ndev:mac\r\nver:1.0.0\r\n\r\n");
}

TEST(ServerProcess, ConnectionsDuringStartUpAreCheckedAgainstTheRealToken) {
  // A phone that connects the moment the port opens is checked against the
  // paired token, never against an empty one.
  TServer s;
  const std::string token = "0badc0de";
  std::filesystem::create_directories(s.app_data());
  {
    std::FILE* f = std::fopen((s.app_data() + "/token.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(token.c_str(), f);
    std::fclose(f);
  }
  const int port = TServer::FreePort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(s.StartOnPort(port));
  std::vector<std::string> answers;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    TClient c;
    if (!c.Connect(port)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!c.SendHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", token}})) continue;
    std::string all;
    c.ReadUntilClose(&all);
    answers.push_back(all);
    if (answers.size() >= 20) break;
  }
  ASSERT_FALSE(answers.empty()) << "never connected\n" << s.Stderr();
  for (const std::string& a : answers) EXPECT_EQ(a, "authr:1\r\ndev:mac\r\nver:1.0.0\r\n\r\n");
}

// A stop does not wait for the thumbnail backlog: with 200 large HEICs queued
// (some 10 to 20 s of work on 15 cores) SIGTERM ends the server with status
// 0, and the pictures not begun get no thumbnail then (before, a stop finished
// the batch the worker had taken, which could be all of them). The next start's scan removes
// the ".thumb-*" temporaries an earlier process left, and a request makes a
// dropped thumbnail when it is asked for.
TEST(ServerProcess, SigtermDropsTheThumbnailBacklog) {
  if (!have_program("heif-enc") || !have_program("ffmpeg")) GTEST_SKIP() << "heif-enc or ffmpeg is not installed";
  TempDir src("tavri-heic");
  ASSERT_FALSE(src.path.empty());
  const std::string heic = make_heic(src.path, 4000, 3000, "big.heic");
  ASSERT_FALSE(heic.empty());
  const std::string body = tserver_read_file(heic);
  ASSERT_FALSE(body.empty());
  constexpr int kPictures = 200;

  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string album = s.data_dir() + "/u1/private/Burst";
  {
    TClient c(60000);
    ASSERT_TRUE(c.Connect(s.port()));
    for (int i = 0; i < kPictures; ++i) {
      const std::string name = "p" + std::to_string(i) + ".heic";
      ASSERT_TRUE(c.SendHeaders(
          tclient_push_headers(i == 0 ? s.token() : "", i == 0 ? "u1" : "", "private", "Burst", name, body.size())));
      ASSERT_TRUE(c.SendRaw(body)) << name;
    }
    ASSERT_TRUE(wait_file(album + "/raw/p" + std::to_string(kPictures - 1) + ".heic",
                          static_cast<long long>(body.size()), 60000));
  }
  const size_t before = names_with(album + "/thumb", "p").size();
  ASSERT_EQ(s.Signal(SIGTERM), 0);
  // The bound only keeps a hanging server from hanging the test.
  EXPECT_EQ(s.WaitExit(60000), 0) << s.Stderr();
  // Only the conversions running at the stop (one per core at most) may end
  // after it; the rest of the backlog is dropped. A few more are allowed for
  // those that ended between the count and the signal.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t after = names_with(album + "/thumb", "p").size();
  EXPECT_LT(after, static_cast<size_t>(kPictures));
  EXPECT_LE(after - before, 2 * cores) << before << " thumbnails at the stop, " << after << " at the exit";

  // A temporary a stopped or crashed process left behind.
  ASSERT_TRUE(write_file(album + "/thumb/.thumb-Ab12Cd.jpg", "half a thumbnail"));
  ASSERT_TRUE(s.start()) << s.Stderr();
  ASSERT_TRUE(s.WaitForStderr("scan_root cost", 30000)) << s.Stderr();
  EXPECT_EQ(names_with(album + "/thumb", ".thumb-"), std::vector<std::string>{}) << s.Stdout();
  EXPECT_NE(s.Stdout().find("sdb remove stale thumbnail: " + album + "/thumb/.thumb-Ab12Cd.jpg"), std::string::npos)
      << s.Stdout();

  const std::string last = "p" + std::to_string(kPictures - 1) + ".heic";
  std::string got = tclient_ask(
      s, "pull",
      {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Burst"}, {"fname", last}, {"thumb", "1"}});
  EXPECT_NE(got.find("fname:/" + last + ".jpg"), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(s.Terminate(), 0);
}
