// Pictures through the thumbnail helper tavri-thumbd (make_thumbnail in this
// process, the helper as the child it starts): the formats it reads, EXIF
// orientation, the ffmpeg fallback, pictures refused before decoding for
// their size, the time limit, and a helper that dies while a burst runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media/media_tools.h"
#include "media/thumbd_client.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/waits.h"

using namespace tavri;

namespace {

class ThumbHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_NE(media::find_helper_program(), "") << "tavri-thumbd is not built beside the tests";
    thumb_dir = tmp.path + "/thumb";
  }

  std::string thumb_of(const std::string& src) { return thumb_dir + "/" + src.substr(src.rfind('/') + 1) + ".jpg"; }

  TempDir tmp;
  std::string thumb_dir;
  media::MediaTools tools;
};

TEST_F(ThumbHelper, PictureFormatsAreMadeByTheHelperWithoutFfmpeg) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> make;
    int height;
  };
  std::vector<Case> cases = {
      {"jpeg", [](const std::string& d) { return make_jpeg(d, 400, 300, "a.jpg"); }, 68},
      {"png", [](const std::string& d) { return make_png(d, 300, 100, "b.png"); }, 30},
      {"webp", [](const std::string& d) { return make_picture(d, 320, 200, "c.webp", "webp"); }, 56},
      {"tiff", [](const std::string& d) { return make_picture(d, 200, 200, "d.tif", "tiff"); }, 90},
      {"gif", [](const std::string& d) { return make_picture(d, 160, 90, "e.gif", "gif"); }, 51},
      // libvips reads options from a file name's brackets; the helper never sees a name.
      {"name with brackets", [](const std::string& d) { return make_jpeg(d, 320, 240, "f [1].jpg[shrink=8]"); }, 68},
      {"png named jpg", [](const std::string& d) { return make_png(d, 640, 320, "g.jpg"); }, 45},
  };
  if (have_program("heif-enc")) {
    cases.push_back({"heic", [](const std::string& d) { return make_heic(d, 400, 300, "h.heic"); }, 68});
    // HEIF content under another name is read as what it is.
    cases.push_back({"heic named jpg", [](const std::string& d) { return make_heic(d, 300, 400, "i.jpg"); }, 119});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string src = c.make(tmp.path);
    ASSERT_FALSE(src.empty());
    unsigned long runs = tools.ffmpeg_run_count();
    ASSERT_EQ(tools.make_thumbnail(media::kThumbWidth, src.c_str(), thumb_of(src).c_str()), 0);
    EXPECT_EQ(tools.ffmpeg_run_count(), runs) << "a picture went to ffmpeg";
    int w = 0, h = 0;
    ASSERT_EQ(read_jpeg_size(thumb_of(src), &w, &h), 0);
    EXPECT_EQ(w, 90);
    EXPECT_EQ(h, c.height);
  }
  EXPECT_GT(tools.helper_pid(), 0);
}

TEST_F(ThumbHelper, EveryExifOrientationComesOutUpright) {
  // Where the red top-left quarter of the stored pixels belongs once the
  // picture is turned as its orientation tag says.
  enum Corner { kTopLeft, kTopRight, kBottomRight, kBottomLeft };
  const Corner red_at[9] = {kTopLeft, kTopLeft,  kTopRight,    kBottomRight, kBottomLeft,
                            kTopLeft, kTopRight, kBottomRight, kBottomLeft};
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    std::string src = make_marked_jpeg_exif(tmp.path, 160, 120, o, "o" + std::to_string(o) + ".jpg");
    ASSERT_FALSE(src.empty());
    ASSERT_EQ(tools.make_thumbnail(media::kThumbWidth, src.c_str(), thumb_of(src).c_str()), 0);
    int w = 0, h = 0;
    ASSERT_EQ(read_jpeg_size(thumb_of(src), &w, &h), 0);
    EXPECT_EQ(w, 90);
    EXPECT_EQ(h, o >= 5 ? 120 : 68) << "turned sideways or not";
    std::string rgb;
    ASSERT_EQ(read_rgb(thumb_of(src), w, h, &rgb), 0);
    auto red = [&](int x, int y) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(&rgb[(static_cast<size_t>(y) * w + x) * 3]);
      return p[0] > 160 && p[2] < 96;
    };
    int xs[4] = {w / 4, 3 * w / 4, 3 * w / 4, w / 4};
    int ys[4] = {h / 4, h / 4, 3 * h / 4, 3 * h / 4};
    for (int corner = 0; corner < 4; ++corner) {
      EXPECT_EQ(red(xs[corner], ys[corner]), corner == red_at[o]) << "quarter " << corner;
    }
  }
}

TEST_F(ThumbHelper, ThumbnailLeavesThePicturesAccessTime) {
  std::string src = make_jpeg(tmp.path, 640, 480, "kept-times.jpg");
  ASSERT_FALSE(src.empty());
  // An access time a minute back: with relatime any read would now move it
  // (it is older than the change time set here).
  struct timespec times[2] = {{::time(nullptr) - 60, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  struct stat before, after;
  ASSERT_EQ(::stat(src.c_str(), &before), 0);
  ASSERT_EQ(tools.make_thumbnail(media::kThumbWidth, src.c_str(), thumb_of(src).c_str()), 0);
  ASSERT_EQ(::stat(src.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  // A plain read does move it here, so the check above could see a change.
  read_file(src);
  ASSERT_EQ(::stat(src.c_str(), &after), 0);
  if (after.st_atim.tv_sec == before.st_atim.tv_sec) GTEST_SKIP() << "this file system keeps no access times";
}

TEST_F(ThumbHelper, PictureTheHelperCannotReadGoesToFfmpegOnce) {
  std::string whole = read_file(make_jpeg(tmp.path, 1600, 1200, "whole.jpg"));
  ASSERT_GT(whole.size(), 10000u);
  struct Case {
    const char* what;
    size_t keep;  // bytes kept of the JPEG
    bool made;    // ffmpeg still makes a picture of what is left
  };
  // The helper refuses a truncated JPEG; ffmpeg shows what is there of a
  // mostly complete one and gives up on a stump.
  std::vector<Case> cases = {{"most of it", whole.size() * 9 / 10, true}, {"a stump", 2000, false}};
  pid_t helper = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string src =
        make_file(tmp.path, std::string("cut-") + (c.made ? "long" : "short") + ".jpg", whole.substr(0, c.keep));
    unsigned long runs = tools.ffmpeg_run_count();
    int r = tools.make_thumbnail(media::kThumbWidth, src.c_str(), thumb_of(src).c_str());
    EXPECT_EQ(tools.ffmpeg_run_count(), runs + 1);
    EXPECT_EQ(r == 0, c.made) << r;
    EXPECT_EQ(path_exists(thumb_of(src)), c.made);
    if (helper == 0) helper = tools.helper_pid();
    EXPECT_GT(helper, 0);
    EXPECT_EQ(tools.helper_pid(), helper) << "a picture it cannot read ended the helper";
  }
}

TEST_F(ThumbHelper, PicturesTooLargeAreRefusedBeforeDecodingAndNeverGoToFfmpeg) {
  struct Case {
    const char* what;
    long budget_mb;  // 0: the default
    std::function<std::string(const std::string&)> make;
    int result;
    std::string why;  // in the log line
  };
  std::vector<Case> cases = {
      {"4.3 gigapixel png", 0, [](const std::string& d) { return make_png_bomb(d, "huge.png"); }, -1,
       "no thumbnail for %s: 65535 x 65536 pixels, more than 250 megapixels"},
      {"jpeg over the whole budget", 16, [](const std::string& d) { return make_jpeg(d, 4032, 3024, "big.jpg"); }, -1,
       "no thumbnail for %s: 4032 x 3024 pixels, about 35 MiB to decode, more than the memory budget of 16 MiB"},
  };
  if (have_program("heif-enc")) {
    cases.push_back({"heic over the whole budget", 64,
                     [](const std::string& d) { return make_heic(d, 4000, 3000, "big.heic"); }, 1,
                     "Could not read HEIF file: 4000 x 3000 pixels, about 103 MiB to decode, more than the memory "
                     "budget of 64 MiB"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Its own helper, with this case's budget.
    media::MediaTools budgeted(media::MediaSettings{0, c.budget_mb});
    std::string src = c.make(tmp.path);
    ASSERT_FALSE(src.empty());
    // A picture that fits is made, by a helper with the new budget.
    std::string small = make_jpeg(tmp.path, 640, 480, "small.jpg");
    ASSERT_EQ(budgeted.make_thumbnail(media::kThumbWidth, small.c_str(), thumb_of(small).c_str()), 0);
    pid_t helper = budgeted.helper_pid();
    unsigned long runs = budgeted.ffmpeg_run_count();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int r = budgeted.make_thumbnail(media::kThumbWidth, src.c_str(), thumb_of(src).c_str());
    std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result);
    EXPECT_FALSE(path_exists(thumb_of(src)));
    EXPECT_EQ(budgeted.ffmpeg_run_count(), runs) << "a refused picture went to ffmpeg";
    EXPECT_EQ(budgeted.helper_pid(), helper) << "the refusal ended the helper";
    std::string why = c.why;
    size_t at = why.find("%s");
    if (at != std::string::npos) why.replace(at, 2, src);
    EXPECT_NE(log.find(why), std::string::npos) << log;
    // And still by the same helper after the refusal.
    EXPECT_EQ(budgeted.make_thumbnail(media::kThumbWidth, small.c_str(), thumb_of(small).c_str()), 0);
    EXPECT_EQ(budgeted.helper_pid(), helper);
  }
}

TEST_F(ThumbHelper, PicturePastTheTimeLimitFailsAloneAndTheHelperIsRestarted) {
  std::string bomb = make_slow_png(tmp.path);
  ASSERT_FALSE(bomb.empty());
  std::vector<std::string> good;
  for (int i = 0; i < 4; ++i) good.push_back(make_jpeg(tmp.path, 640, 480, "g" + std::to_string(i) + ".jpg"));
  std::string after = make_jpeg(tmp.path, 320, 240, "after.jpg");
  media::MediaTools limited(media::MediaSettings{1500, 0});

  unsigned long starts = limited.helper_start_count();
  int bomb_result = 0;
  std::thread slow(
      [&] { bomb_result = limited.make_thumbnail(media::kThumbWidth, bomb.c_str(), thumb_of(bomb).c_str()); });
  ASSERT_TRUE(wait_for([&] { return limited.helper_pid() > 0; }));
  pid_t first = limited.helper_pid();
  // Pictures beside it may be cut off with the helper; they are made again.
  std::vector<int> results(good.size(), -9);
  std::vector<std::thread> others;
  for (size_t i = 0; i < good.size(); ++i) {
    others.emplace_back([&, i] {
      results[i] = limited.make_thumbnail(media::kThumbWidth, good[i].c_str(), thumb_of(good[i]).c_str());
    });
  }
  slow.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(bomb_result, -1);
  EXPECT_FALSE(path_exists(thumb_of(bomb)));
  for (size_t i = 0; i < good.size(); ++i) EXPECT_EQ(results[i], 0) << good[i];
  EXPECT_EQ(::kill(first, 0), -1) << "the helper that ran past the limit is still there";

  ASSERT_EQ(limited.make_thumbnail(media::kThumbWidth, after.c_str(), thumb_of(after).c_str()), 0);
  EXPECT_NE(limited.helper_pid(), first);
  EXPECT_GE(limited.helper_start_count(), starts + 2);
  int w = 0, h = 0;
  ASSERT_EQ(read_jpeg_size(thumb_of(after), &w, &h), 0);
  EXPECT_EQ(w, 90);
}

TEST_F(ThumbHelper, HelperKilledMidBurstEveryPictureStillGetsItsThumbnail) {
  ASSERT_EQ(run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=2016x1512:rate=25", "-frames:v", "48", tmp.path + "/IMG_%02d.jpg"}),
            0);
  std::vector<std::string> burst;
  for (int i = 1; i <= 48; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/IMG_%02d.jpg", i);
    burst.push_back(tmp.path + name);
  }
  unsigned long starts = tools.helper_start_count();
  ASSERT_EQ(tools.helper_pid(), -1) << "a helper runs before the burst";
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (size_t i = next++; i < burst.size(); i = next++) {
        if (tools.make_thumbnail(media::kThumbWidth, burst[i].c_str(), thumb_of(burst[i]).c_str()) != 0) ++failures;
      }
    });
  }
  // The helper is started for the first job and takes it at once: killing it
  // as soon as it runs cuts off the jobs it holds.
  bool seen = wait_for([&] { return tools.helper_pid() > 0; });
  pid_t victim = tools.helper_pid();
  if (seen) ::kill(victim, SIGKILL);
  for (auto& t : callers) t.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(failures, 0);
  for (const auto& src : burst) {
    int w = 0, h = 0;
    ASSERT_EQ(read_jpeg_size(thumb_of(src), &w, &h), 0) << src;
    EXPECT_EQ(w, 90);
    EXPECT_EQ(h, 68);
  }
  EXPECT_GE(tools.helper_start_count(), starts + 2) << "the killed helper was not replaced";
  EXPECT_NE(tools.helper_pid(), victim);
}

TEST_F(ThumbHelper, EachMediaToolsHasItsOwnHelperWhichEndsWithIt) {
  std::string picture = make_jpeg(tmp.path, 320, 240, "own.jpg");
  ASSERT_FALSE(picture.empty());
  ASSERT_EQ(tools.make_thumbnail(media::kThumbWidth, picture.c_str(), thumb_of(picture).c_str()), 0);
  const pid_t mine = tools.helper_pid();
  ASSERT_GT(mine, 0);
  pid_t other_helper = -1;
  {
    media::MediaTools other;
    ASSERT_EQ(other.start_helper(), 0);
    other_helper = other.helper_pid();
    ASSERT_GT(other_helper, 0);
    EXPECT_NE(other_helper, mine);
    EXPECT_EQ(other.helper_start_count(), 1u);
    EXPECT_EQ(other.ffmpeg_run_count(), 0u);
  }
  // Killed and reaped: no process, not even a zombie, has that pid now.
  EXPECT_EQ(::kill(other_helper, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(tools.helper_pid(), mine);
  EXPECT_EQ(::kill(mine, 0), 0);
  EXPECT_EQ(tools.make_thumbnail(media::kThumbWidth, picture.c_str(), thumb_of(picture).c_str()), 0);
  EXPECT_EQ(tools.helper_start_count(), 1u);
}

}  // namespace
