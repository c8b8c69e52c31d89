#pragma once
// Reading a request's values and sending its answer: the steps every on_cmd_
// handler shares. Connection thread only, like the handlers themselves.

#include <cstddef>
#include <string>

#include "protocol/tcontext.h"

// Copies the value of `key` from ctx->headers into the zero-filled field `dst`
// of `cap` bytes. False (dst empty) when the key is missing, or the value does
// not fit or holds a NUL byte.
bool cmd_value(const tcontext* ctx, const char* key, char* dst, size_t cap);

// cmd_value for a value used as a path component: also false when it breaks
// the name rule (is_valid_name); dst then holds the refused value.
bool cmd_name(const tcontext* ctx, const char* key, char* dst, size_t cap);

// cmd_name with the rule of the kind of name (album_layout.h): "user" and
// "owner" values, album names ("dir"), file names ("fname").
bool cmd_user_name(const tcontext* ctx, const char* key, char* dst, size_t cap);
bool cmd_album_name(const tcontext* ctx, const char* key, char* dst, size_t cap);
bool cmd_file_name(const tcontext* ctx, const char* key, char* dst, size_t cap);

// cmd_value for the "access" value, which answers echo: false when it holds a
// control character.
bool cmd_access(const tcontext* ctx, char* dst, size_t cap);

// True for the access value "private" exactly; every other value is public.
bool cmd_is_private(const char* access);

// Sends the whole answer on the connection. 0, or -1 when `len` is 0 or less
// or the answer could not be sent whole.
int cmd_answer(const tcontext* ctx, const char* text, int len);
int cmd_answer(const tcontext* ctx, const std::string& text);
