/*
 * Checks MD5 digests against two references: a table of known strings with their digests, and the
 * md5sum program for generated data. The same bytes go through the in-memory primitives and,
 * written to a temporary file, through base::fs::file_md5, so a fault in either path shows up. The
 * last test covers what the output buffer holds when a file cannot be digested.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/md5.h"
#include "tests/support/temp_dir.h"

using namespace tavri;

namespace {

// Digest text of `len` bytes in memory, from the MD5 primitives in one update.
std::string md5_hex(const void* data, size_t len) {
  base::md5::Context ctx;
  base::md5::init(&ctx);
  base::md5::update(&ctx, data, len);
  unsigned char digest[16];
  base::md5::finish(&ctx, digest);
  // 16 bytes give 32 hex digits, plus one byte for the terminator.
  char hex[33];
  base::md5::to_hex(digest, hex);
  return std::string(hex);
}

std::string file_md5(const std::string& path) {
  char out[33];
  // Filled with a non-zero byte so that a missing terminator or a partly written digest cannot
  // pass unnoticed.
  std::memset(out, 'z', sizeof out);
  if (base::fs::file_md5(path.c_str(), out) != 0) return "failed";
  return std::string(out);
}

// An independent digest of the same file from coreutils.
std::string md5sum_of(const std::string& path) {
  // The path stands in single quotes, so it must not contain one itself.
  std::string cmd = "md5sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char line[128] = {0};
  // With no output the result is an empty string, which matches no digest; the first test of
  // /dev/null relies on that to skip.
  if (!std::fgets(line, sizeof line, p)) line[0] = '\0';
  pclose(p);
  return std::string(line).substr(0, 32);
}

std::string pseudo_random_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on each run. Bits 16
    // to 23 are used because the lowest bits of such a generator repeat quickly. Seed 1 becomes
    // 1103527590 and yields the byte c6.
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

struct RfcCase {
  const char* text;
  const char* digest;
};

const RfcCase kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcSuiteThroughEveryEntryPoint) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  int i = 0;
  for (const RfcCase& c : kRfcSuite) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const size_t len = std::strlen(c.text);
    EXPECT_EQ(md5_hex(c.text, len), c.digest);

    // Fed one byte at a time, the context must carry partial blocks correctly.
    base::md5::Context ctx;
    base::md5::init(&ctx);
    for (size_t k = 0; k < len; ++k) base::md5::update(&ctx, c.text + k, 1);
    unsigned char digest[16];
    base::md5::finish(&ctx, digest);
    char hex[33];
    base::md5::to_hex(digest, hex);
    EXPECT_STREQ(hex, c.digest);

    std::string path = dir.path + "/rfc" + std::to_string(i++);
    ASSERT_TRUE(write_file(path, c.text));
    EXPECT_EQ(file_md5(path), c.digest);
  }
}

// Padding needs at least 9 bytes, one marker and eight for the length. 55 + 9 fills one 64-byte
// block exactly, while 56 spills into a second; 119 and 120 do the same one block later.
TEST(Md5, PaddingBoundariesAndMultiBlockFilesAgreeWithMd5sum) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  if (md5sum_of("/dev/null") != "d41d8cd98f00b204e9800998ecf8427e") GTEST_SKIP() << "md5sum not available";
  // Around the 56-byte padding limit, the 64-byte block, and the 64 KiB read
  // block of fd_md5.
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u, 200000u}) {
    SCOPED_TRACE(n);
    std::string bytes = pseudo_random_bytes(n, static_cast<unsigned>(n));
    std::string path = dir.path + "/blob" + std::to_string(n);
    ASSERT_TRUE(write_file(path, bytes));
    std::string expected = md5sum_of(path);
    EXPECT_EQ(md5_hex(bytes.data(), bytes.size()), expected);
    EXPECT_EQ(file_md5(path), expected);
  }
}

TEST(Md5, DigestTextIsLowerCaseHex) {
  std::string d = md5_hex("\xff\xfe\xfd", 3);
  ASSERT_EQ(d.size(), 32u);
  for (char ch : d) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << d;
}

TEST(Md5, FileDigestFailures) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // Larger than the 33 bytes a digest needs, so out[33] can show whether anything was written past
  // the terminator.
  char out[40];

  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(base::fs::file_md5(nullptr, out), -1);
  EXPECT_EQ(out[0], 'x') << "a null path leaves the buffer untouched";

  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(base::fs::file_md5((dir.path + "/missing").c_str(), out), -1);
  // Unlike a null path, a file that cannot be opened leaves the buffer cleared, so it reads as an
  // empty string.
  for (int i = 0; i < 33; ++i) EXPECT_EQ(out[i], '\0') << i;
  EXPECT_EQ(out[33], 'x') << "only the first 33 bytes are cleared";

  // A folder opens with fopen on Linux but cannot be read: that is a failure,
  // not the digest of an empty file.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(base::fs::file_md5(dir.path.c_str(), out), -1);
  EXPECT_EQ(out[0], '\0');
}

}  // namespace
