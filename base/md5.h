#pragma once
// MD5 message digest (RFC 1321). Used for file digests ("fi") only; never for
// anything that must resist an attacker.

#include <cstddef>
#include <cstdint>

namespace tavri::base::md5 {

struct Context {
  uint32_t state[4];
  uint64_t count;  // bytes hashed so far
  unsigned char buffer[64];
};

void init(Context* ctx);
void update(Context* ctx, const void* data, size_t len);
void finish(Context* ctx, unsigned char digest[16]);
// 32 lower-case hex digits and a NUL into `out` (33 bytes).
void to_hex(const unsigned char digest[16], char out[33]);

}  // namespace tavri::base::md5
