// video_duration_s on generated media: the rounding rule, files that are
// not media, and the probe counter.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "media/media_tools.h"
#include "tests/support/media_fixtures.h"

using namespace tavri;

namespace {

// Generates small clips and other files in a temporary folder, passes their paths to
// video_duration_s and compares the whole seconds returned. Each test gets a fresh folder and
// MediaTools from the fixture, and is skipped when ffmpeg is absent.
class Duration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_FALSE(tmp.path.empty());
  }
  TempDir tmp;
  media::MediaTools tools;
};

TEST_F(Duration, FollowsTheRoundingRule) {
  struct Case {
    double seconds;
    const char* name;
    int want;
  };
  // Five milliseconds are added before the fraction is dropped: 4.996 becomes 5.001 and gives 5,
  // while 4.994 becomes 4.999 and gives 4.
  const Case cases[] = {
      {4.996, "a.wav", 5}, {4.994, "b.wav", 4}, {0.3, "c.wav", 0}, {1.0, "d.wav", 1}, {59.999, "e.wav", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make_audio(tmp.path, c.seconds, c.name);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(tools.video_duration_s(path.c_str()), c.want);
  }
  std::string video = make_mp4(tmp.path, 12.4, "clip.mp4");
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(tools.video_duration_s(video.c_str()), 12);
  std::string mov = make_mp4(tmp.path, 2.996, "IMG_0002.MOV");
  ASSERT_FALSE(mov.empty());
  EXPECT_EQ(tools.video_duration_s(mov.c_str()), 3);
}

TEST_F(Duration, NonMediaGivesZero) {
  std::vector<std::string> files = {
      make_jpeg(tmp.path, 320, 240, "still.jpg"),
      make_file(tmp.path, "notes.txt", "just some words\n"),
      make_file(tmp.path, "empty.mp4", ""),
      make_truncated_video(tmp.path, "cut.mp4"),
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    // An empty path means the file could not be made; stopping here keeps that from passing as a
    // zero duration.
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(tools.video_duration_s(f.c_str()), 0);
  }
  EXPECT_EQ(tools.video_duration_s(nullptr), 0);
}

TEST_F(Duration, MissingFileSaysSoAndIsNotCountedAsAProbe) {
  std::string path = tmp.path + "/absent.mp4";
  // Later checks compare against this starting value, so they don't depend on the counter
  // beginning at zero.
  unsigned long before = tools.probe_count();
  testing::internal::CaptureStdout();
  EXPECT_EQ(tools.video_duration_s(path.c_str()), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The match is exact, so any extra output on stdout during the call fails the test.
  EXPECT_EQ(out, "error open " + path + "!\n");
  EXPECT_EQ(tools.probe_count(), before);

  std::string video = make_mp4(tmp.path, 1.0, "one.mp4");
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(tools.video_duration_s(video.c_str()), 1);
  EXPECT_EQ(tools.probe_count(), before + 1);
}

}  // namespace
