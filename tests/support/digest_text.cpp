/*
 * Runs one block of memory through a single MD5 init, update and finish and returns the digest as
 * text.
 */
#include "tests/support/digest_text.h"

#include "base/md5.h"

namespace tavri::test {

std::string md5_hex(const void* data, size_t len) {
  base::md5::Context ctx;
  base::md5::init(&ctx);
  base::md5::update(&ctx, data, len);
  unsigned char digest[16];
  base::md5::finish(&ctx, digest);
  // Two characters for each of 16 bytes, plus the terminating zero.
  char hex[33];
  base::md5::to_hex(digest, hex);
  return std::string(hex);
}

}  // namespace tavri::test
