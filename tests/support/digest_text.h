#pragma once
// The MD5 digest text of bytes held in memory, for tests that compare what
// they sent with what the server stored or answered.

#include <cstddef>
#include <string>

namespace tavri::test {

// 32 lowercase hexadecimal characters of the MD5 of `len` bytes at `data`.
std::string md5_hex(const void* data, size_t len);

}  // namespace tavri::test
