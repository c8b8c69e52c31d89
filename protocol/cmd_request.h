#pragma once
// Reading a request's values and sending its answer: the steps every on_cmd_
// handler shares. Connection thread only, like the handlers themselves.

#include <cstddef>
#include <string>

#include "protocol/connection.h"

namespace tavri::proto {

// Copies the value of `key` from ctx->headers into the zero-filled field `dst`
// of `cap` bytes. False (dst empty) when the key is missing, or the value does
// not fit or holds a NUL byte.
bool read_value(const Connection* ctx, const char* key, char* dst, size_t cap);

// read_value for a value used as a path component (user, owner, album or
// file name): also false when it breaks the name rule (is_valid_name); dst
// then holds the refused value. A value that is there but refused, too long
// for `cap` or broken by the rule, writes one error line naming the key and
// the escaped value, so a person can see why a phone's file was not stored.
// A missing key writes nothing.
bool read_name(const Connection* ctx, const char* key, char* dst, size_t cap);

// read_value for the "access" value, which answers echo: false when it holds a
// control character.
bool read_access(const Connection* ctx, char* dst, size_t cap);

// True for the access value "private" exactly; every other value is public.
bool is_private(const char* access);

// Sends the whole answer on the connection. 0, or -1 when `len` is 0 or less
// or the answer could not be sent whole.
int send_answer(const Connection* ctx, const char* text, int len);
int send_answer(const Connection* ctx, const std::string& text);

// True when a thumbnail of the regular file `raw` (a path in ctx->data_dir)
// may be made at `thumb`: `raw` is a regular file and the folder of `thumb` is
// a folder or still to be made, each reached without a symbolic link, so that
// no thumbnail is made of a file outside the store or written outside it.
bool thumbnail_may_be_made(const Connection* ctx, const char* raw, const char* thumb);

}  // namespace tavri::proto
