#pragma once
// The header-block format shared by requests and answers: lines of key ":" value
// closed by CR LF, the block closed by an empty line. Parsing is in place: an
// entry's key and value point into the caller's buffer and stay valid only
// while those bytes are not moved. None of these functions keep state.

#include <cstddef>
#include <cstdint>

struct http_header {
  const char* key;
  int32_t key_len;
  const char* value;
  int32_t value_len;  // never negative
  http_header* next;
};

// The entry list of one block (`length` includes the closing CR LF CR LF);
// possibly empty (null). Release with http_header_destroy.
http_header* parse_http_header(const char* text, int length);
// First entry whose key equals `key` ignoring ASCII case, or null.
const http_header* http_header_get(const http_header* list, const char* key);
// Decimal digits after an optional sign in [p, end), stopping at the first
// other byte; saturates at LLONG_MAX / -LLONG_MAX instead of overflowing. No
// digits give 0.
long long http_parse_decimal(const char* p, const char* end);
// That entry's value as a decimal int (http_parse_decimal, saturated to the
// int range), or -1 when there is no such entry.
int http_header_get_int(const http_header* list, const char* key);
// The same as a 64-bit number. Returns 0 and sets *out; -1 when the key is
// missing; -2 when the value is not one decimal number that fits in int64
// (overflow, no digits, trailing bytes other than spaces).
int http_header_get_int64(const http_header* list, const char* key, int64_t* out);
// Copies the value of `key` into the zero-filled field `dst` of `cap` bytes.
// 0 on success; -1 when the key is missing; -2 when the value does not fit
// or holds a NUL byte, so it could not be used whole as text (dst is then empty).
int http_header_copy(const http_header* list, const char* key, char* dst, size_t cap);
void http_header_destroy(http_header* list);

// Query string "a=1&b=2" into entries (pairs without '=' are skipped).
http_header* parse_http_params(const char* text, int length);

struct turl {
  char url[256];    // copy of the request target, cut at 255 bytes
  const char* uri;  // path part, into url
  int uri_len;
  const char* params;  // query after the first '?', into url
  int params_len;      // 0 when there is none
  int truncated;       // 1 when the target was longer than 255 bytes
};

// Splits a request target into `rec`. 0, or -1 for a null record or text.
int turl_parse(turl* rec, const char* text);

// Percent-decodes `text` into a new NUL-terminated string (at most 1023 bytes,
// ends at the first decoded NUL). Free with delete[]. Null text gives null.
char* url_decode(const char* text);

enum tcmd_code {
  TCMD_NONE = 0,
  TCMD_AUTH = 1,
  TCMD_AUTHR = 2,
  TCMD_PULL = 3,
  TCMD_PUSH = 4,
  TCMD_FI = 5,
  TCMD_FIR = 6,
  TCMD_LS = 7,
  TCMD_LSR = 8,
  TCMD_LSN = 9,
  TCMD_LSNR = 10,
  TCMD_HASFILEABS = 11,
  TCMD_HASFILEABSR = 12,
  TCMD_HASFILE = 13,
  TCMD_HASFILER = 14,
  TCMD_MKDIR = 15,
  TCMD_MKDIRR = 16,
  TCMD_LSDIR = 17,
  TCMD_LSDIRR = 18,
  TCMD_DIRICON = 19,
  TCMD_DIRICONR = 20,
  TCMD_DUR = 21,
  TCMD_DURR = 22,
  TCMD_FSIZE = 23,
  TCMD_FSIZER = 24,
  TCMD_FTIME = 25,
  TCMD_FTIMER = 26,
  TCMD_GET = 27,
};

// Name of a code, "??" outside 0..27.
const char* get_str_cmd(int code);
// Code of a name (exact, case-sensitive); 0 when unknown.
int get_cmd_code(const char* name);
