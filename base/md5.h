#pragma once
// MD5 message digest (RFC 1321). Used for file digests ("fi") only; never for
// anything that must resist an attacker.

#include <cstddef>
#include <cstdint>

struct tmd5_ctx {
  uint32_t state[4];
  uint64_t count;  // bytes hashed so far
  unsigned char buffer[64];
};

void tmd5_init(tmd5_ctx* ctx);
void tmd5_update(tmd5_ctx* ctx, const void* data, size_t len);
void tmd5_final(tmd5_ctx* ctx, unsigned char digest[16]);
// 32 lower-case hex digits and a NUL into `out` (33 bytes).
void tmd5_hex(const unsigned char digest[16], char out[33]);
