#pragma once
// The bodies of the fuzz targets, one function per target. libFuzzer's
// LLVMFuzzerTestOneInput (fuzz/fuzz_<target>.cpp) calls them, and the
// regression test replays every stored crash input and seed through them.
//
// Each takes any bytes, always returns 0, and aborts (after a line on standard
// error that names the broken property) when the code under test breaks its
// contract; memory errors are left to AddressSanitizer.

#include <cstddef>
#include <cstdint>
#include <string>

// parse_header_block on one block built from the input as the request loop cuts
// it (up to the first CR LF CR LF, or the input with one appended), then the
// lookups find_header / _get_int / _get_int64 / _copy against a reference.
int fuzz_header_one(const uint8_t* data, size_t size);

// parse_query over the input.
int fuzz_query_one(const uint8_t* data, size_t size);

// url_decode against a reference decoder, then parse_target of the raw and of
// the decoded text and parse_query of the query, as a GET uses them.
int fuzz_url_one(const uint8_t* data, size_t size);

// The whole request loop: serve_connection on one end of a socketpair, the input fed
// into the other end from a thread (answers drained), then EOF. The first input
// byte holds flags:
//   bit 0  a line "token:<right token>" is put in front of the stream;
//   bit 1  the connection comes from a peer that presented the token before
//          (plain GET is served), otherwise from a stranger.
// The rest is the byte stream. Every input starts from the same data folder
// (a temporary tree made once per process, rebuilt before each input) and an
// empty album index. After each input: no file or folder appeared outside the
// data folder, no ".upload-*" temporary file is left, and every new entry of a
// raw folder is a regular file reported by upload_ended as stored
// (UploadResult::kStored, with its path).
int fuzz_request_loop_one(const uint8_t* data, size_t size);

// The pairing token the request-loop target's server side expects.
const char* fuzz_request_loop_token();
// The album root of the request-loop target (its data folder is
// <root>/kelpbox_data); made on first use.
std::string fuzz_request_loop_album_root();
