#pragma once
// Media fixtures made at test time with Debian's ffmpeg and heif-enc programs.
//
// Every make_* function writes one file into the existing folder `dir` and
// returns its full path, or the empty string when the tool is missing or
// failed (a test then calls GTEST_SKIP or fails, as fits). The pictures are a
// moving test pattern, so thumbnails of different fixtures differ. Safe to call
// from parallel test processes: nothing outside `dir` is written.
//
//   if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
//   std::string jpg = make_jpeg(dir, 4032, 3024);

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"  // read_file, TempDir

// Full path of `name` found on PATH, or "" when absent.
std::string find_program(const char* name);
// True when `name` is found on PATH.
bool have_program(const char* name);

// Runs `argv` (argv[0] searched on PATH) with no shell, stdin from /dev/null
// and stdout/stderr discarded. Returns the exit status, or -1 when it could
// not be started or died of a signal.
int run_program(const std::vector<std::string>& argv);

// A JPEG picture of w x h pixels (ffmpeg).
std::string make_jpeg(const std::string& dir, int w, int h, const std::string& name = "photo.jpg");
// A JPEG of w x h whose EXIF orientation tag says `orientation` (1..8): the
// stored pixels are w x h, a viewer shows it rotated (6: 90 degrees clockwise).
std::string make_jpeg_exif(const std::string& dir, int w, int h, int orientation,
                           const std::string& name = "oriented.jpg");
// The same, its stored pixels blue with a red top-left quarter, so a test can
// tell where the picture's top left ended up.
std::string make_marked_jpeg_exif(const std::string& dir, int w, int h, int orientation,
                                  const std::string& name = "marked.jpg");
// A picture of w x h in the format ffmpeg picks for the extension `format`
// ("webp", "tiff", "gif" ...), stored under `name` whatever it ends in.
std::string make_picture(const std::string& dir, int w, int h, const std::string& name, const char* format);
// A valid PNG of W x H black pixels, 8-bit grey or 16-bit RGBA, of a few
// MB however large the picture (written by this code with zlib; H a multiple
// of 16). The default, 65535 x 65536 grey, is far past what the thumbnail
// helper decodes at all.
std::string make_png_bomb(const std::string& dir, const std::string& name = "bomb.png", uint32_t W = 65535,
                          uint32_t H = 65536, bool rgba16 = false);
// A picture the thumbnail helper accepts (under 250 megapixels, within its
// default memory budget) whose decoding still takes seconds: 15792 x 15792
// of 16-bit RGBA.
std::string make_slow_png(const std::string& dir, const std::string& name = "slow.png");
// Decodes the JPEG `jpeg` of w x h pixels (ffmpeg) into packed RGB bytes,
// row by row. 0, or -1 when it is not a w x h picture.
int read_rgb(const std::string& jpeg, int w, int h, std::string* rgb);
// A PNG picture of w x h pixels (ffmpeg).
std::string make_png(const std::string& dir, int w, int h, const std::string& name = "picture.png");
// An H.264 MP4 of `seconds` (25 frames/s, exact container duration), w x h,
// with its index at the end of the file.
std::string make_mp4(const std::string& dir, double seconds, const std::string& name = "clip.mp4", int w = 160,
                     int h = 120);
// An MP4 whose display matrix says rotate by `degrees` (90, 180, 270).
std::string make_rotated_mp4(const std::string& dir, int w, int h, int degrees,
                             const std::string& name = "rotated.mp4");
// An audio-only file of `seconds`; the format follows the extension of `name`
// (".wav" gives an exact duration, ".m4a" AAC).
std::string make_audio(const std::string& dir, double seconds, const std::string& name = "sound.wav");
// A HEIC picture of w x h (heif-enc); `thumb_box` > 0 also embeds a thumbnail
// that fits a thumb_box x thumb_box box (heif-enc -t).
std::string make_heic(const std::string& dir, int w, int h, const std::string& name = "picture.heic",
                      int thumb_box = 0);
// A HEIC of w x h of one grey (heif-enc's fastest preset): a picture of many
// megapixels in a few tens of KB, quickly made.
std::string make_flat_heic(const std::string& dir, int w, int h, const std::string& name = "flat.heic");
// The first half of make_mp4's file: its index is missing, no player opens it.
std::string make_truncated_video(const std::string& dir, const std::string& name = "broken.mp4");
// A file holding exactly `content` (e.g. "" for a zero-byte file).
std::string make_file(const std::string& dir, const std::string& name, const std::string& content);

// Width and height of a JPEG from its start-of-frame header. 0, or -1 when the
// file is not a readable JPEG.
int read_jpeg_size(const std::string& path, int* w, int* h);

// Puts a folder <dir>/bin holding an executable `ffmpeg` shell script
// ("#!/bin/sh", then `body`) first on PATH for the life of the object, so a
// test can log, hold or replace the runs the code under test starts.
class FakeFfmpeg {
 public:
  FakeFfmpeg(const std::string& dir, const std::string& body);
  ~FakeFfmpeg();
  FakeFfmpeg(const FakeFfmpeg&) = delete;
  FakeFfmpeg& operator=(const FakeFfmpeg&) = delete;

 private:
  std::string bin_;
  std::string old_path_;
};
