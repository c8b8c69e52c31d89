// The HEIF step: the box shrink, the YUV4MPEG2 layout written by Y4MEncoder,
// and heif_thumbnailer's choice of the embedded thumbnail.

#include <libheif/heif.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/media_fixtures.h"
#include "media/heif_thumbnailer.h"
#include "media/y4m_encoder.h"

namespace {

// Takes the HEIF step apart: the size arithmetic against a table, the encoder on a frame built in
// memory, and the whole step on real files, where only the header line of the result is read. A
// picture that exceeds the box is scaled until its longer side is 90, and the other side ends on
// an even number of at least 2: 4000x3000 gives 67.5 and so 68, 91x90 gives 89.01 and so 90,
// 1000x10 gives 0.9 and so 2. The encoder tests need no external program, while the size test on
// real files is skipped without heif-enc and ffmpeg.
TEST(HeifBox, ShrinksToTheBoxWithEvenSides) {
  struct Case {
    int W, H, w, h;
    bool scaled;
  };
  // The result flag tells whether shrinking was needed. Pictures that fit, 90x90 included, keep
  // their size, and 0x0 passes through as it is.
  const Case cases[] = {
      {4000, 3000, 90, 68, true}, {3000, 4000, 68, 90, true}, {80, 60, 80, 60, false},    {90, 90, 90, 90, false},
      {91, 90, 90, 90, true},     {1000, 10, 90, 2, true},    {10, 1000, 2, 90, true},    {4032, 3024, 90, 68, true},
      {100, 100, 90, 90, true},   {0, 0, 0, 0, false},        {3024, 4032, 68, 90, true},
  };
  for (const auto& c : cases) {
    // -1 is no expected size, so an output that is left unset shows up.
    int w = -1, h = -1;
    EXPECT_EQ(heif_box_size(90, c.W, c.H, &w, &h), c.scaled) << c.W << "x" << c.H;
    EXPECT_EQ(w, c.w) << c.W << "x" << c.H;
    EXPECT_EQ(h, c.h) << c.W << "x" << c.H;
  }
}

// Lets unique_ptr own a libheif image, so that it is released on each way out of a test, failed
// assertions included.
struct ImageRelease {
  void operator()(heif_image* i) const { heif_image_release(i); }
};

// A 5x3 frame (odd sides: chroma 3x2) with a distinct value in every byte and
// strides wider than the rows.
std::unique_ptr<heif_image, ImageRelease> synthetic_frame() {
  heif_image* raw = nullptr;
  heif_image_create(5, 3, heif_colorspace_YCbCr, heif_chroma_420, &raw);
  std::unique_ptr<heif_image, ImageRelease> img(raw);
  heif_image_add_plane(raw, heif_channel_Y, 5, 3, 8);
  heif_image_add_plane(raw, heif_channel_Cb, 3, 2, 8);
  heif_image_add_plane(raw, heif_channel_Cr, 3, 2, 8);
  // The planes start at 0, 100 and 200 and hold 15, 6 and 6 samples, so the ranges 0-14, 100-105
  // and 200-205 never overlap and a swapped plane is visible.
  int base = 0;
  for (heif_channel ch : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr}) {
    // The stride is in bytes and may exceed the width. The bytes past the width get 0xee, so an
    // encoder that copies whole strides writes bytes the test does not expect.
    int stride = 0;
    uint8_t* p = heif_image_get_plane(raw, ch, &stride);
    int w = heif_image_get_width(raw, ch), h = heif_image_get_height(raw, ch);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < stride; ++x) p[y * stride + x] = x < w ? static_cast<uint8_t>(base + y * w + x) : 0xee;
    base += 100;
  }
  return img;
}

TEST(Y4MEncoder, WritesHeaderAndPackedPlanesByteForByte) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  auto img = synthetic_frame();
  std::string out = tmp.path + "/f.y4m";
  Y4MEncoder enc;
  // What the encoder asks the decoder for has to match the frame built above, since Encode gets
  // that frame without a decoder in between.
  EXPECT_EQ(enc.DecodeColorspace(true), heif_colorspace_YCbCr);
  EXPECT_EQ(enc.DecodeChroma(true, 10), heif_chroma_420);
  ASSERT_TRUE(enc.Encode(nullptr, img.get(), out));

  std::string want = "YUV4MPEG2 W5 H3 F30:1\nFRAME\n";
  // 5x3 luma is 15 bytes. Chroma halves each side rounding up, to 3x2, so Cb and Cr add 6 bytes
  // each, with no padding between rows or planes.
  for (int i = 0; i < 15; ++i) want += static_cast<char>(i);
  for (int i = 0; i < 6; ++i) want += static_cast<char>(100 + i);
  for (int i = 0; i < 6; ++i) want += static_cast<char>(200 + i);
  EXPECT_EQ(read_file(out), want);
}

TEST(Y4MEncoder, FailsCleanlyOnAMissingPlaneOrFolder) {
  TempDir tmp;
  heif_image* raw = nullptr;
  heif_image_create(4, 2, heif_colorspace_YCbCr, heif_chroma_420, &raw);
  std::unique_ptr<heif_image, ImageRelease> img(raw);
  // Only the Y plane is added; Cb and Cr stay absent, which Encode has to report as false.
  heif_image_add_plane(raw, heif_channel_Y, 4, 2, 8);
  Y4MEncoder enc;
  EXPECT_FALSE(enc.Encode(nullptr, img.get(), tmp.path + "/partial.y4m"));

  auto good = synthetic_frame();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(enc.Encode(nullptr, good.get(), tmp.path + "/no/such/folder/f.y4m"));
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 matches only at the start, so the message has to begin with this text;
  // the reason after the colon is left open.
  EXPECT_EQ(err.rfind("Can't open " + tmp.path + "/no/such/folder/f.y4m: ", 0), 0u) << err;
}

// The text before the first newline, or the whole content when there is none.
std::string y4m_header(const std::string& path) {
  std::string d = read_file(path);
  return d.substr(0, d.find('\n'));
}

TEST(HeifThumbnailer, IntermediateSizes) {
  if (!have_program("heif-enc") || !have_program("ffmpeg")) GTEST_SKIP() << "heif-enc or ffmpeg missing";
  TempDir tmp;
  struct Case {
    int w, h, thumb;
    const char* header;
  };
  // A thumb of 0 goes with the cases that expect the primary picture. 3000x4000 gives 90*3000/4000
  // = 67.5 and so 68 wide.
  const Case cases[] = {
      {4000, 3000, 0, "YUV4MPEG2 W90 H68 F30:1"},
      {3000, 4000, 0, "YUV4MPEG2 W68 H90 F30:1"},
      {80, 60, 0, "YUV4MPEG2 W80 H60 F30:1"},
      // The embedded 64x48 thumbnail fits the box and is taken as it is,
      // instead of shrinking the primary picture to 90x68.
      {640, 480, 64, "YUV4MPEG2 W64 H48 F30:1"},
  };
  for (const auto& c : cases) {
    std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + "_" + std::to_string(c.thumb) + ".heic";
    SCOPED_TRACE(name);
    std::string src = make_heic(tmp.path, c.w, c.h, name, c.thumb);
    ASSERT_FALSE(src.empty());
    std::string out = tmp.path + "/" + name + ".y4m";
    ASSERT_EQ(heif_thumbnailer(90, src.c_str(), out.c_str()), 0);
    EXPECT_EQ(y4m_header(out), c.header);
  }
}

// Null paths give -1 and an unreadable file gives 1, the value that make_thumbnail passes on for a
// corrupt HEIC.
TEST(HeifThumbnailer, Failures) {
  TempDir tmp;
  EXPECT_EQ(heif_thumbnailer(90, nullptr, "/x.y4m"), -1);
  EXPECT_EQ(heif_thumbnailer(90, "/x.heic", nullptr), -1);
  std::string bad = make_file(tmp.path, "bad.heic", "definitely not heif");
  testing::internal::CaptureStderr();
  EXPECT_EQ(heif_thumbnailer(90, bad.c_str(), (tmp.path + "/o.y4m").c_str()), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Could not read HEIF file: ", 0), 0u) << err;
}

}  // namespace
