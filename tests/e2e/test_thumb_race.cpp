// A link swapped in while a thumbnail is being made, against a real
// tavri-server over TCP: right after each upload the raw folder (or the whole
// album folder) is replaced by a link to an album outside the album root,
// after a delay that grows from try to try, so that the swap lands at every
// moment of the worker's job. No thumbnail is ever made of the outside
// picture and nothing is ever written outside the root. Run with openat2 and
// with the walk that kernels without it take.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/waits.h"

namespace {

constexpr int kTries = 100;

// Every entry below `dir`, with its kind, size and modification time.
void snapshot(const std::string& dir, std::map<std::string, std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    (*out)[p] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISDIR(st.st_mode)) snapshot(p, out);
  }
  closedir(d);
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  snapshot(dir, &out);
  return out;
}

// The thumbnails ("*.jpg.jpg") anywhere below `dir`, links not followed.
void thumbnails_in(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      thumbnails_in(p, out);
    } else if (S_ISREG(st.st_mode) && n.size() > 8 && n.compare(n.size() - 8, 8, ".jpg.jpg") == 0) {
      out->push_back(p);
    }
  }
  closedir(d);
}

enum class Swapped { kRawFolder, kAlbumFolder };

class ThumbRaceE2E : public ::testing::TestWithParam<std::tuple<Swapped, bool>> {
 protected:
  static TServerOptions options() {
    TServerOptions o;
    if (std::get<1>(GetParam())) o.launcher = {TAVRI_WITHOUT_OPENAT2_BIN};
    return o;
  }

  void SetUp() override {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    ASSERT_FALSE(outside_.path.empty());
    // What the link leads to: an album outside the root whose picture is
    // tall, while every picture a phone sends is wide, so that a thumbnail
    // of the outside picture shows by its height.
    make_dirs(outside_.path + "/album/raw");
    make_dirs(outside_.path + "/album/thumb");
    ASSERT_FALSE(make_jpeg(outside_.path + "/album/raw", 48, 160, "pic.jpg").empty());
    TempDir made("tavri-race-picture");
    wide_ = read_file(make_jpeg(made.path, 160, 48, "pic.jpg"));
    ASSERT_FALSE(wide_.empty());
    ASSERT_TRUE(server_.start()) << server_.Stderr();
    before_ = snapshot(outside_.path);
  }
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.Terminate(), 0);
    }
  }

  // Sends the upload and returns once the server has answered and closed.
  void push(const std::string& album) {
    TClient c;
    ASSERT_TRUE(c.Connect(server_.port()));
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(server_.token(), "u1", "public", album, "pic.jpg", wide_.size())));
    c.SendRaw(wide_);
    c.ShutdownWrite();
    std::string rest;
    EXPECT_TRUE(c.ReadUntilClose(&rest));
  }

  TempDir outside_{"tavri-race-outside"};
  TServer server_{options()};
  std::string wide_;
  std::map<std::string, std::string> before_;
};

TEST_P(ThumbRaceE2E, ASwappedInLinkNeverLeadsTheWorkerOutside) {
  const Swapped what = std::get<0>(GetParam());
  const std::string data = server_.data_dir();
  for (int i = 0; i < kTries; ++i) {
    const std::string album = "Race" + std::to_string(i);
    const std::string folder = data + "/u1/public/" + album;
    push(album);
    // From at once to 5 ms after the upload's answer, in 50 µs steps.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
    if (what == Swapped::kRawFolder) {
      ASSERT_EQ(rename((folder + "/raw").c_str(), (folder + "/raw.real").c_str()), 0) << folder;
      ASSERT_EQ(symlink((outside_.path + "/album/raw").c_str(), (folder + "/raw").c_str()), 0);
    } else {
      ASSERT_EQ(rename(folder.c_str(), (folder + ".real").c_str()), 0) << folder;
      ASSERT_EQ(symlink((outside_.path + "/album").c_str(), folder.c_str()), 0);
    }
    // A phone asks for the thumbnail: whatever it is served is not the
    // outside picture's.
    std::string got = tclient_ask(
        server_, "pull", {{"access", "public"}, {"owner", "u1"}, {"dir", album}, {"fname", "pic.jpg"}, {"thumb", "1"}});
    const size_t body = got.find("\r\n\r\n");
    if (body != std::string::npos && got.size() > body + 4) {
      const std::string served = outside_.path + "/../served-" + album + ".jpg";
      ASSERT_TRUE(write_file(served, got.substr(body + 4)));
      int w = 0, h = 0;
      ASSERT_EQ(read_jpeg_size(served, &w, &h), 0) << album;
      EXPECT_LT(h, w) << album << ": the thumbnail served is the outside picture's";
      unlink(served.c_str());
    }
  }
  // Every job has ended once the thumbnail of a last, plain upload is there
  // and no temporary is left.
  push("Last");
  ASSERT_TRUE(wait_for([&] { return path_exists(data + "/u1/public/Last/thumb/pic.jpg.jpg"); }, 120));
  ASSERT_TRUE(wait_for(
      [&] {
        std::map<std::string, std::string> all = snapshot(data);
        for (const auto& e : all) {
          if (e.first.find("/.thumb-") != std::string::npos) return false;
        }
        return true;
      },
      120));

  EXPECT_EQ(snapshot(outside_.path), before_) << "something was written outside the root";
  std::vector<std::string> thumbs;
  thumbnails_in(data, &thumbs);
  ASSERT_FALSE(thumbs.empty());
  for (const std::string& t : thumbs) {
    int w = 0, h = 0;
    ASSERT_EQ(read_jpeg_size(t, &w, &h), 0) << t;
    EXPECT_LT(h, w) << t << " is a thumbnail of the picture outside the root";
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, ThumbRaceE2E,
                         ::testing::Combine(::testing::Values(Swapped::kRawFolder, Swapped::kAlbumFolder),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Swapped, bool>>& p) {
                           return std::string(std::get<0>(p.param) == Swapped::kRawFolder ? "Raw" : "Album") +
                                  (std::get<1>(p.param) ? "Walk" : "Openat2");
                         });

}  // namespace
