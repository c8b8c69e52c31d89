/*
 * Passes the fuzzer's bytes unchanged to fuzz_header_one and returns its result.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_header_one(data, size); }
