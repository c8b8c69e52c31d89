// make_thumbnail and run_ffmpeg_fd against the real ffmpeg and libheif:
// good sources, bad sources, the time limit, the argument vector and the
// per-destination guard.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media/ffmpeg_runner.h"
#include "media/media_tools.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/waits.h"

using namespace tavri;

namespace {

// Runs the thumbnail maker on good and broken media and checks its return code, the size of the
// picture and what is left on disk. The fixture looks up the real ffmpeg and names a thumbnail
// folder inside a temporary directory. Tests that must see or hold up the child process put a
// FakeFfmpeg script in front, which logs, waits or exits and in some tests then hands over to the
// real program. Intermediate folders are listed before the first job runs, because the later check
// for leftovers compares against that list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened counts as empty, so expect_only({}) holds whether or not a
  // failed job created the thumbnail folder.
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    // The name is copied because the next readdir may overwrite the entry.
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

class Thumbnail : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so without ffmpeg even the tests that
    // never start it are skipped.
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    // With an empty path the folders below would lie at the root of the file system.
    ASSERT_FALSE(tmp.path.empty());
    real_ffmpeg = find_program("ffmpeg");
    // The folder is only named, not created, so a test that expects a picture here also relies on
    // make_thumbnail creating it.
    thumb_dir = tmp.path + "/album/thumb";
    // Other jobs may share this folder, so the names already present are remembered and only new
    // ones count as left behind.
    for (const std::string& name : entries(temp_folder())) {
      // rfind from position 0 can match only at the front, which makes this a prefix test.
      if (name.rfind("tavri-thumbs-", 0) == 0) temps_before.push_back(name);
    }
  }

  // Compares the whole content of the thumbnail folder, hidden files included, so a leftover
  // temporary fails the test as a missing picture does. Both lists are sorted because readdir
  // promises no order.
  void expect_only(const std::vector<std::string>& names) {
    auto got = entries(thumb_dir);
    std::sort(got.begin(), got.end());
    auto want = names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Uses TMPDIR only when it is an absolute path; unset, empty or relative values such as "work"
  // give /tmp.
  static std::string temp_folder() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && base[0] == '/' ? base : "/tmp";
  }
  // No job of this test leaves an intermediate folder in the temporary folder.
  void expect_no_intermediate() {
    for (const std::string& name : entries(temp_folder())) {
      if (name.rfind("tavri-thumbs-", 0) != 0) continue;
      EXPECT_NE(std::find(temps_before.begin(), temps_before.end(), name), temps_before.end())
          << "left in " << temp_folder() << ": " << name;
    }
  }

  // Declared before the tools, so on teardown the tools are destroyed while this object still
  // exists.
  TempDir tmp;
  std::vector<std::string> temps_before;
  std::string real_ffmpeg;
  std::string thumb_dir;
  media::MediaTools tools;
};

// The maker writes a source into the given folder and returns its path, or an empty string when
// that failed. The base name of that path also names the thumbnail.
struct GoodCase {
  const char* what;
  std::function<std::string(const std::string&)> make;
  int height;  // 0: not checked
};

// The width is always 90 and the height follows the shape: 400x200 gives 45, and 4032x3024 gives
// 67.5, expected as 68. A 160x120 video turned by 90 degrees counts as 120x160 and gives 120. JPEG
// and PNG data under a HEIC or HEIF name must come out as under their own names, so the extension
// alone must not decide how a source is read.
TEST_F(Thumbnail, GoodSourcesGiveA90PixelJpegAndNothingElse) {
  bool heif = have_program("heif-enc");
  std::vector<GoodCase> cases = {
      {"jpeg 4032x3024", [](const std::string& d) { return make_jpeg(d, 4032, 3024, "IMG_0001.JPG"); }, 68},
      {"png", [](const std::string& d) { return make_png(d, 400, 200, "shot.png"); }, 45},
      {"mp4 first frame", [](const std::string& d) { return make_mp4(d, 2.0, "clip.MOV", 320, 240); }, 68},
      {"jpeg named heic", [](const std::string& d) { return make_jpeg(d, 640, 480, "fake.HEIC"); }, 68},
      {"png named heif", [](const std::string& d) { return make_png(d, 640, 320, "fake.heif"); }, 45},
      {"no extension", [](const std::string& d) { return make_jpeg(d, 320, 240, "noext"); }, 68},
      // ffmpeg turns the frame as the display matrix says before scaling it.
      {"mp4 rotated 90", [](const std::string& d) { return make_rotated_mp4(d, 160, 120, 90, "r90.mp4"); }, 120},
      {"mp4 rotated 180", [](const std::string& d) { return make_rotated_mp4(d, 160, 120, 180, "r180.mp4"); }, 68},
      {"mp4 rotated 270", [](const std::string& d) { return make_rotated_mp4(d, 160, 120, 270, "r270.MOV"); }, 120},
  };
  if (heif) {
    cases.push_back({"heic 4000x3000", [](const std::string& d) { return make_heic(d, 4000, 3000, "big.heic"); }, 68});
    // The picture is scaled twice: 3000x4000 first fits the box as 68x90, and widening that to 90
    // gives 90 * 90 / 68 = 119.1. Hence 119 here, where a single scaling would give 120.
    cases.push_back(
        {"heic portrait 3000x4000", [](const std::string& d) { return make_heic(d, 3000, 4000, "tall.HEIC"); }, 119});
    cases.push_back({"heic 80x60", [](const std::string& d) { return make_heic(d, 80, 60, "small.Heif"); }, 68});
    cases.push_back(
        {"heic with thumbnail", [](const std::string& d) { return make_heic(d, 640, 480, "t.heic", 64); }, 68});
    // The embedded 48x64 thumbnail fits the box unscaled and is widened to 90x120;
    // the primary picture would give 68x90 and then 90x119 (the case above).
    cases.push_back({"heic portrait with thumbnail",
                     [](const std::string& d) { return make_heic(d, 3000, 4000, "tallthumb.heic", 64); }, 120});
  }
  std::string raw = tmp.path + "/album/raw";
  // Only the album and its raw folder are made; the thumb folder beside raw is left for the first
  // job.
  ASSERT_EQ(::mkdir((tmp.path + "/album").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(raw.c_str(), 0700), 0);
  std::vector<std::string> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string src = c.make(raw);
    ASSERT_FALSE(src.empty());
    // The source keeps its own extension inside the new name: IMG_0001.JPG becomes
    // IMG_0001.JPG.jpg.
    std::string name = src.substr(src.rfind('/') + 1) + ".jpg";
    std::string dst = thumb_dir + "/" + name;
    EXPECT_EQ(tools.make_thumbnail(90, src.c_str(), dst.c_str()), 0);
    int w = 0, h = 0;
    ASSERT_EQ(read_jpeg_size(dst, &w, &h), 0);
    EXPECT_EQ(w, 90);
    if (c.height) {
      EXPECT_EQ(h, c.height);
    }
    // The list grows with each case, so the check also proves that a later job did not remove or
    // rename an earlier thumbnail.
    made.push_back(name);
    expect_only(made);
    expect_no_intermediate();
  }
  // The skip comes last so that the other cases have already run; a failure among them still makes
  // the test fail.
  if (!heif) GTEST_SKIP() << "heif-enc is not installed: HEIC cases not run";
}

// The first source gives a height of 90 and the second 45, so a height of 45 shows that the second
// picture took the place of the first.
TEST_F(Thumbnail, ExistingThumbnailIsReplaced) {
  std::string a = make_jpeg(tmp.path, 300, 300, "a.jpg");
  std::string b = make_jpeg(tmp.path, 300, 150, "b.jpg");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  std::string dst = thumb_dir + "/x.jpg";
  ASSERT_EQ(tools.make_thumbnail(90, a.c_str(), dst.c_str()), 0);
  ASSERT_EQ(tools.make_thumbnail(90, b.c_str(), dst.c_str()), 0);
  int w = 0, h = 0;
  ASSERT_EQ(read_jpeg_size(dst, &w, &h), 0);
  EXPECT_EQ(h, 45);
  expect_only({"x.jpg"});
}

TEST_F(Thumbnail, JpegExifOrientationIsKept) {
  // Orientation 6 means the stored 160x120 picture is shown turned as 120x160, which scales to
  // 90x120. Without the turn it would come out 68 high.
  std::string src = make_jpeg_exif(tmp.path, 160, 120, 6);
  ASSERT_FALSE(src.empty());
  std::string dst = thumb_dir + "/o.jpg";
  ASSERT_EQ(tools.make_thumbnail(90, src.c_str(), dst.c_str()), 0);
  int w = 0, h = 0;
  ASSERT_EQ(read_jpeg_size(dst, &w, &h), 0);
  EXPECT_EQ(w, 90);
  EXPECT_EQ(h, 120) << "the picture lost its EXIF orientation on the way (68 = not turned upright)";
}

// Each bad source is tried twice: on a new destination, where no file may appear, and on an
// existing thumbnail, whose bytes must stay as they were.
TEST_F(Thumbnail, BadSourcesFailAndLeaveTheOlderThumbnail) {
  struct BadCase {
    const char* what;
    // For the missing source this returns a path at which no file was made, so an empty string
    // still means that the fixture itself failed.
    std::function<std::string(const std::string&)> make;
  };
  std::vector<BadCase> cases = {
      {"audio only", [](const std::string& d) { return make_audio(d, 1.0, "voice.m4a"); }},
      {"text", [](const std::string& d) { return make_file(d, "notes.txt", "not a picture\n"); }},
      {"truncated video", [](const std::string& d) { return make_truncated_video(d, "cut.mp4"); }},
      {"zero bytes", [](const std::string& d) { return make_file(d, "empty.jpg", ""); }},
      {"missing", [](const std::string& d) { return d + "/absent.jpg"; }},
      {"corrupt heic",
       [](const std::string& d) {
         return make_file(d, "bad.heic",
                          "\0\0\0\x18"
                          "ftypheic garbage");
       }},
      {"text named heic", [](const std::string& d) { return make_file(d, "t.HEIC", "hello"); }},
  };
  std::string old_src = make_jpeg(tmp.path, 200, 100, "old.jpg");
  ASSERT_FALSE(old_src.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string src = c.make(tmp.path);
    ASSERT_FALSE(src.empty());
    std::string fresh = thumb_dir + "/fresh.jpg";
    EXPECT_NE(tools.make_thumbnail(90, src.c_str(), fresh.c_str()), 0);
    EXPECT_FALSE(path_exists(fresh));

    std::string kept = thumb_dir + "/kept.jpg";
    // The good thumbnail is made again in every round, so a case that damaged it cannot affect the
    // next one.
    ASSERT_EQ(tools.make_thumbnail(90, old_src.c_str(), kept.c_str()), 0);
    std::string before = read_file(kept);
    EXPECT_NE(tools.make_thumbnail(90, src.c_str(), kept.c_str()), 0);
    EXPECT_EQ(read_file(kept), before);
    expect_only({"kept.jpg"});
    expect_no_intermediate();
  }
}

TEST_F(Thumbnail, CorruptHeifIsRefusedBeforeFfmpeg) {
  // The explicit length of 12 covers the four leading bytes and the eight letters of "ftypheic";
  // without it the string would end at the first zero byte. The literal is split because \x18
  // would otherwise take the following "f" as another hex digit.
  std::string src = make_file(tmp.path, "bad.heic",
                              std::string("\0\0\0\x18"
                                          "ftypheic",
                                          12) +
                                  "broken");
  unsigned long runs = tools.ffmpeg_run_count();
  testing::internal::CaptureStderr();
  int r = tools.make_thumbnail(90, src.c_str(), (thumb_dir + "/bad.heic.jpg").c_str());
  // The capture is ended before any check, so the error text is at hand for the failure message.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 1);
  EXPECT_NE(err.find("Could not read HEIF file: "), std::string::npos) << err;
  // An unchanged count shows that the file was turned down without starting ffmpeg, not that
  // ffmpeg failed on it.
  EXPECT_EQ(tools.ffmpeg_run_count(), runs);
}

// Each call has exactly one bad argument, a null pointer or a descriptor of -1, so a single
// missing check would be noticed.
TEST_F(Thumbnail, NullArgumentsAreRefused) {
  EXPECT_EQ(tools.make_thumbnail(90, nullptr, "/x/y.jpg"), -1);
  EXPECT_EQ(tools.make_thumbnail(90, "/x/y.jpg", nullptr), -1);
  EXPECT_EQ(media::run_ffmpeg_fd(90, -1, "y.jpg", 0, "y.jpg", "x", tools.job_timeout_ms()), -1);
  EXPECT_EQ(media::run_ffmpeg_fd(90, 0, "y.jpg", -1, "y.jpg", "x", tools.job_timeout_ms()), -1);
  EXPECT_EQ(media::run_ffmpeg_fd(90, 0, "y.jpg", 0, nullptr, "x", tools.job_timeout_ms()), -1);
}

// ffmpeg's image2 output can read %d in a file name as a frame number, so a name such as "a%d
// b.jpg" would end up under another name if it were passed on as a pattern.
TEST_F(Thumbnail, PercentInFoldersAndNamesIsTakenLiterally) {
  std::string dir = tmp.path + "/100%done";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Made under a plain name and renamed afterwards, so the fixture does not depend on how its own
  // maker treats a percent sign.
  std::string made = make_jpeg(tmp.path, 320, 240, "plain.jpg");
  ASSERT_FALSE(made.empty());
  std::string src = dir + "/a%d b.jpg";
  ASSERT_EQ(::rename(made.c_str(), src.c_str()), 0);
  // expect_only looks in thumb_dir, so the member has to follow the destination.
  thumb_dir = dir + "/thumb";
  std::string dst = thumb_dir + "/a%d b.jpg.jpg";
  ASSERT_EQ(tools.make_thumbnail(90, src.c_str(), dst.c_str()), 0);
  int w = 0, h = 0;
  EXPECT_EQ(read_jpeg_size(dst, &w, &h), 0);
  EXPECT_EQ(w, 90);
  expect_only({"a%d b.jpg.jpg"});
}

// Videos go to ffmpeg; pictures go to the helper (tests further below).
TEST_F(Thumbnail, FfmpegGetsExactlyTheFixedArgumentVectorAndTheSourceAsFd3) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> make;
    std::vector<std::string> format;  // the arguments between "file" and "-i"
  };
  const std::vector<Case> cases = {
      {"mp4", [](const std::string& d) { return make_mp4(d, 1.0, "v.mp4"); }, {"-f", "mov", "-enable_drefs", "0"}},
      {"matroska", [](const std::string& d) { return make_mp4(d, 1.0, "v.mkv"); }, {"-f", "matroska"}},
      {"avi", [](const std::string& d) { return make_mp4(d, 1.0, "v.avi"); }, {"-f", "avi"}},
      {"mpeg-ts", [](const std::string& d) { return make_mp4(d, 1.0, "v.ts"); }, {"-f", "mpegts"}},
      // A picture the helper cannot read (a cut-off JPEG) goes to ffmpeg as
      // a single JPEG, never as an image sequence.
      {"cut jpeg",
       [](const std::string& d) {
         // Multiplying before dividing matters in integer arithmetic: 50000 bytes are cut to
         // 45000, whereas 9 / 10 on its own would be 0. The start of the file stays intact, so it
         // is still recognised as a JPEG.
         std::string whole = read_file(make_jpeg(d, 640, 480, "whole.jpg"));
         return make_file(d, "cut.jpg", whole.substr(0, whole.size() * 9 / 10));
       },
       {"-f", "jpeg_pipe"}},
  };
  std::string log = tmp.path + "/args.log";
  // The script writes its own name and each argument on a line, then the open descriptors and the
  // targets of 3 and 4, and execs the real ffmpeg last, since exec does not return. The links are
  // read through $$, the shell's pid, because /proc/self would mean the readlink process.
  FakeFfmpeg fake(tmp.path, "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log +
                                "'\nls /proc/self/fd/ > '" + log + ".fds'\nreadlink /proc/$$/fd/3 > '" + log +
                                ".src'\nreadlink /proc/$$/fd/4 > '" + log + ".out'\nexec '" + real_ffmpeg + "' \"$@\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string src = c.make(tmp.path);
    ASSERT_FALSE(src.empty());
    std::string dst = thumb_dir + "/" + src.substr(src.rfind('/') + 1) + ".jpg";
    ASSERT_EQ(tools.make_thumbnail(90, src.c_str(), dst.c_str()), 0);
    std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file"};
    want.insert(want.end(), c.format.begin(), c.format.end());
    // Source and destination appear only as descriptor paths, so no file name reaches ffmpeg as an
    // argument. A height of -1 keeps the proportions.
    want.insert(want.end(), {"-i", "/proc/self/fd/3", "-frames:v", "1", "-vf", "scale=90:-1", "-f", "image2", "-update",
                             "1", "/proc/self/fd/4"});
    auto args = lines_of(log);
    // The log has one line more than the arguments, because the script's own name comes first. The
    // check must stop the test, as begin() + 1 below needs at least one line.
    ASSERT_EQ(args.size(), want.size() + 1);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), want);
    // fd 3 is the source itself, fd 4 the hidden temporary beside the
    // thumbnail; beside 0-4 the shell's `ls` sees only its own directory
    // descriptor.
    EXPECT_EQ(lines_of(log + ".src"), std::vector<std::string>{src});
    auto out = lines_of(log + ".out");
    ASSERT_EQ(out.size(), 1u);
    // The temporary lies in the thumbnail's own folder and its name has six letters or digits, for
    // example .thumb-a1B2c3.jpg.
    EXPECT_TRUE(std::regex_match(out[0], std::regex(thumb_dir + R"(/\.thumb-[A-Za-z0-9]{6}\.jpg)"))) << out[0];
    auto fds = lines_of(log + ".fds");
    EXPECT_LE(fds.size(), 6u);
    for (const auto& fd : fds) EXPECT_LE(std::atoi(fd.c_str()), 5) << "inherited descriptor " << fd;
  }
}

// The exit code alone must not count as success: this script returns 0 without writing anything,
// so the job has to look at the result and clear away its temporary.
TEST_F(Thumbnail, FfmpegThatExitsZeroWithoutAPictureIsAFailure) {
  std::string src = make_mp4(tmp.path, 1.0, "z.mp4");
  FakeFfmpeg fake(tmp.path, "exit 0");
  std::string dst = thumb_dir + "/z.mp4.jpg";
  EXPECT_NE(tools.make_thumbnail(90, src.c_str(), dst.c_str()), 0);
  EXPECT_FALSE(path_exists(dst));
  expect_only({});
}

TEST_F(Thumbnail, HungFfmpegIsKilledAtTheTimeLimit) {
  std::string src = make_mp4(tmp.path, 1.0, "h.mp4");
  std::string pidfile = tmp.path + "/pid";
  // exec keeps the shell's pid, so the pid in the file is that of the sleeping process itself.
  FakeFfmpeg fake(tmp.path, "echo $$ > '" + pidfile + "'\nexec sleep 120");
  // A separate MediaTools with its own short limit keeps the test from waiting for the default
  // one.
  media::MediaTools limited(media::MediaSettings{300, 0});
  std::string dst = thumb_dir + "/h.mp4.jpg";
  EXPECT_EQ(limited.make_thumbnail(90, src.c_str(), dst.c_str()), -1);
  EXPECT_FALSE(path_exists(dst));
  expect_only({});
  int pid = std::atoi(read_file(pidfile).c_str());
  // An empty pid file would give 0, and kill(0, 0) asks about the test's own process group.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. An ended child that nobody has waited for still
  // exists, so -1 also shows that it was reaped.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is still there";
}

// Two jobs for one destination overlap while the gate file holds the first inside ffmpeg. The
// second must join it and report the same success, with one ffmpeg run in the log.
TEST_F(Thumbnail, SameDestinationAtOnceIsMadeOnce) {
  std::string src = make_mp4(tmp.path, 1.0, "same.mp4");
  ASSERT_FALSE(src.empty());
  std::string log = tmp.path + "/runs.log";
  std::string gate = tmp.path + "/gate";
  make_file(tmp.path, "gate", "");
  // The script stays for as long as the gate exists, but at most 3000 rounds of 0.02 seconds,
  // about a minute, so it cannot hang for good.
  FakeFfmpeg fake(tmp.path, "echo run >> '" + log + "'\nn=0\nwhile [ -e '" + gate +
                                "' ] && [ $n -lt 3000 ]; do sleep 0.02; n=$((n+1)); done\nexec '" + real_ffmpeg +
                                "' \"$@\"");
  std::string dst = thumb_dir + "/same.mp4.jpg";
  unsigned long shared = tools.thumb_shared_count();
  int r1 = -9, r2 = -9;
  std::thread first([&] { r1 = tools.make_thumbnail(90, src.c_str(), dst.c_str()); });
  // One line in the log means that the first job is inside ffmpeg, so the second is certain to
  // find the destination busy.
  ASSERT_TRUE(wait_for([&] { return lines_of(log).size() == 1; }));
  std::thread second([&] { r2 = tools.make_thumbnail(90, src.c_str(), dst.c_str()); });
  // The outcome is only stored here, because the gate must be removed and both threads joined
  // before a check may end the test.
  bool joined = wait_for([&] { return tools.thumb_shared_count() == shared + 1; });
  ::unlink(gate.c_str());
  first.join();
  second.join();
  EXPECT_TRUE(joined);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(lines_of(log).size(), 1u);
  expect_only({"same.mp4.jpg"});
}

// The two sources have opposite shapes, so if the jobs mixed up their intermediate pictures the
// heights would be swapped.
TEST_F(Thumbnail, ParallelHeifJobsEachGetTheirOwnPicture) {
  if (!have_program("heif-enc")) GTEST_SKIP() << "heif-enc is not installed";
  std::string wide = make_heic(tmp.path, 800, 400, "wide.heic");
  std::string tall = make_heic(tmp.path, 300, 600, "tall.heic");
  ASSERT_FALSE(wide.empty());
  ASSERT_FALSE(tall.empty());
  for (int round = 0; round < 3; ++round) {
    // Each thread writes only its own variable, which is read after the join; -9 is not success,
    // so a result that was never stored fails.
    int rw = -9, rt = -9;
    std::thread a([&] { rw = tools.make_thumbnail(90, wide.c_str(), (thumb_dir + "/wide.jpg").c_str()); });
    std::thread b([&] { rt = tools.make_thumbnail(90, tall.c_str(), (thumb_dir + "/tall.jpg").c_str()); });
    a.join();
    b.join();
    ASSERT_EQ(rw, 0);
    ASSERT_EQ(rt, 0);
    int w = 0, h = 0;
    ASSERT_EQ(read_jpeg_size(thumb_dir + "/wide.jpg", &w, &h), 0);
    EXPECT_EQ(w, 90);
    EXPECT_EQ(h, 46);
    ASSERT_EQ(read_jpeg_size(thumb_dir + "/tall.jpg", &w, &h), 0);
    EXPECT_EQ(w, 90);
    // 300x600 would give 180 in one step. 176 fits a first scaling to 46x90, as 90 * 90 / 46 =
    // 176.1, and 46 is also the short side of the wide picture.
    EXPECT_EQ(h, 176);
  }
  expect_only({"tall.jpg", "wide.jpg"});
  expect_no_intermediate();
}

}  // namespace
