#pragma once
// The header-block format shared by requests and answers: lines of key ":" value
// closed by CR LF, the block closed by an empty line. Parsing is in place: an
// entry's key and value point into the caller's buffer and stay valid only
// while those bytes are not moved. None of these functions keep state.

#include <cstddef>
#include <cstdint>

namespace tavri::proto {

struct HeaderEntry {
  const char* key;
  int32_t key_len;
  const char* value;
  int32_t value_len;  // never negative
  HeaderEntry* next;
};

// The entry list of one block (`length` includes the closing CR LF CR LF);
// possibly empty (null). Release with free_headers. A line without ':' that
// begins with "GET", "HEAD" or "HTTP" (or the same in lower case) is a request
// or status line: an entry keyed by its first word, valued by its second.
HeaderEntry* parse_header_block(const char* text, int length);
// First entry whose key equals `key` ignoring ASCII case, or null.
const HeaderEntry* find_header(const HeaderEntry* list, const char* key);
// Decimal digits after an optional sign in [p, end), stopping at the first
// other byte; saturates at LLONG_MAX / -LLONG_MAX instead of overflowing. No
// digits give 0.
long long parse_decimal(const char* p, const char* end);
// That entry's value as a decimal int (parse_decimal, saturated to the
// int range), or -1 when there is no such entry.
int header_int(const HeaderEntry* list, const char* key);
// The same as a 64-bit number. Returns 0 and sets *out; -1 when the key is
// missing; -2 when the value is not one decimal number that fits in int64
// (overflow, no digits, trailing bytes other than spaces).
int header_int64(const HeaderEntry* list, const char* key, int64_t* out);
// Copies the value of `key` into the zero-filled field `dst` of `cap` bytes.
// 0 on success; -1 when the key is missing; -2 when the value does not fit
// or holds a NUL byte, so it could not be used whole as text (dst is then empty).
int copy_header(const HeaderEntry* list, const char* key, char* dst, size_t cap);
void free_headers(HeaderEntry* list);

// Query string "a=1&b=2" into entries (pairs without '=' are skipped).
HeaderEntry* parse_query(const char* text, int length);

struct RequestTarget {
  char url[256];    // copy of the request target, cut at 255 bytes
  const char* uri;  // path part, into url
  int uri_len;
  const char* params;  // query after the first '?', into url
  int params_len;      // 0 when there is none
  int truncated;       // 1 when the target was longer than 255 bytes
};

// Splits a request target into `rec`. 0, or -1 for a null record or text.
int parse_target(RequestTarget* rec, const char* text);

// Percent-decodes `text` into a new NUL-terminated string (at most 1023 bytes,
// ends at the first decoded NUL). Free with delete[]. Null text gives null.
char* url_decode(const char* text);

enum class Command : int {
  kNone = 0,
  kAuth = 1,
  kAuthAnswer = 2,
  kPull = 3,
  kPush = 4,
  kFi = 5,
  kFiAnswer = 6,
  kLs = 7,
  kLsAnswer = 8,
  kLsn = 9,
  kLsnAnswer = 10,
  kHasFileAbs = 11,
  kHasFileAbsAnswer = 12,
  kHasFile = 13,
  kHasFileAnswer = 14,
  kMkdir = 15,
  kMkdirAnswer = 16,
  kLsdir = 17,
  kLsdirAnswer = 18,
  kDirIcon = 19,
  kDirIconAnswer = 20,
  kDur = 21,
  kDurAnswer = 22,
  kFsize = 23,
  kFsizeAnswer = 24,
  kFtime = 25,
  kFtimeAnswer = 26,
  kGet = 27,
};

// Name of a code, "??" outside 0..27.
const char* command_name(Command code);
// Code of a name (exact, case-sensitive); 0 when unknown.
Command command_of(const char* name);

}  // namespace tavri::proto
