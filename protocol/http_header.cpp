/*
 * Splits request text into a linked list of key and value entries, and reads typed values back out
 * of such a list. Header blocks and query strings yield the same entry type, so the lookup
 * functions serve both. Entries point into the text that was parsed and copy nothing, so that text
 * must stay unchanged for as long as the list is used, and the list goes back through
 * free_headers. A request target is instead copied into its own record and split there. The
 * command name table maps between wire names and codes in both directions.
 */
#include "protocol/http_header.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <new>

#include "base/bounded_copy.h"

namespace tavri::proto {

namespace {

// The position in this table is the command code: command_name indexes by it and command_of casts
// it back. The order must therefore follow the enum.
const char* const kCommandNames[] = {
    "none",     "auth",       "authr",       "pull",    "push",     "fi",    "fir",    "ls",    "lsr",    "lsn",
    "lsnr",     "hasfileabs", "hasfileabsr", "hasfile", "hasfiler", "mkdir", "mkdirr", "lsdir", "lsdirr", "diricon",
    "diriconr", "dur",        "durr",        "fsize",   "fsizer",   "ftime", "ftimer", "GET",
};
constexpr int kCommandCount = sizeof kCommandNames / sizeof kCommandNames[0];
// Compares only the counts, so two swapped names would still compile.
static_assert(kCommandCount == static_cast<int>(Command::kGet) + 1, "one name per command code");

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space_or_quote(char c) { return c == ' ' || c == '"'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with(const char* p, const char* end, const char* prefix) {
  size_t n = std::strlen(prefix);
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, prefix, n) == 0;
}

// Appends a new zero-filled entry; false when memory is exhausted.
bool append(HeaderEntry** head, HeaderEntry** tail, const char* key, const char* key_end, const char* value,
            const char* value_end) {
  HeaderEntry* e = new (std::nothrow) HeaderEntry();
  if (e == nullptr) return false;
  e->key = key;
  e->key_len = static_cast<int32_t>(key_end - key);
  e->value = value;
  // Lengths are stored because neither key nor value ends in a NUL; readers must stay within them.
  e->value_len = value_end > value ? static_cast<int32_t>(value_end - value) : 0;
  if (*tail) {
    (*tail)->next = e;
  } else {
    *head = e;
  }
  *tail = e;
  return true;
}

// Value of a key line or a query pair: leading spaces and quotes dropped, then
// one trailing quote.
void trim_value(const char** value, const char** end) {
  while (*value < *end && is_space_or_quote(**value)) ++*value;
  // A value that is a lone quote was already emptied by the loop above, and the length test keeps
  // the end from moving before the start.
  if (*end > *value && (*end)[-1] == '"') --*end;
}

bool add_line(HeaderEntry** head, HeaderEntry** tail, const char* line, const char* eol) {
  // The first colon splits the line, so "Host: a:80" keeps "a:80" as its value.
  const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(eol - line)));
  if (colon != nullptr) {
    const char* value = colon + 1;
    const char* value_end = eol;
    trim_value(&value, &value_end);
    return append(head, tail, line, colon, value, value_end);
  }
  // A request line ("GET /target HTTP/1.1", "HEAD ...") or a status line
  // becomes an entry of its first word, whose value is the word after it.
  if (!starts_with(line, eol, "get") && !starts_with(line, eol, "GET") && !starts_with(line, eol, "head") &&
      !starts_with(line, eol, "HEAD") && !starts_with(line, eol, "http") && !starts_with(line, eol, "HTTP")) {
    // An unrecognised line is skipped as a success, since false means exhausted memory and makes
    // parse_header_block drop the whole list.
    return true;
  }
  const char* space = static_cast<const char*>(std::memchr(line, ' ', static_cast<size_t>(eol - line)));
  if (space == nullptr) return append(head, tail, line, eol, eol, eol);
  const char* value = space + 1;
  while (value < eol && is_space_or_quote(*value)) ++value;
  const char* value_end = value;
  while (value_end < eol && *value_end != ' ') ++value_end;
  return append(head, tail, line, space, value, value_end);
}

}  // namespace

HeaderEntry* parse_header_block(const char* text, int length) {
  if (text == nullptr || length <= 0) return nullptr;
  HeaderEntry* head = nullptr;
  HeaderEntry* tail = nullptr;
  const char* end = text + length;
  const char* pos = text;
  // Two bytes or fewer can only be the closing blank line or a fragment, so parsing ends there.
  while (end - pos > 2) {
    const char* eol = nullptr;
    for (const char* p = pos; p + 1 < end; ++p) {
      if (p[0] == '\r' && p[1] == '\n') {
        eol = p;
        break;
      }
    }
    // A last line without its CRLF is left out of the list; the entries before it are kept.
    if (eol == nullptr) break;
    if (!add_line(&head, &tail, pos, eol)) {
      free_headers(head);
      return nullptr;
    }
    pos = eol + 2;
  }
  return head;
}

const HeaderEntry* find_header(const HeaderEntry* list, const char* key) {
  if (key == nullptr) return nullptr;
  size_t n = std::strlen(key);
  for (const HeaderEntry* e = list; e != nullptr; e = e->next) {
    // Equal length is required first, so a prefix never matches and the loop below stays inside
    // both keys. With duplicates the first entry wins.
    if (static_cast<size_t>(e->key_len) != n) continue;
    size_t i = 0;
    while (i < n && ascii_lower(e->key[i]) == ascii_lower(key[i])) ++i;
    if (i == n) return e;
  }
  return nullptr;
}

long long parse_decimal(const char* p, const char* end) {
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  long long v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    // Tests before multiplying, because signed overflow is undefined. With v = 922337203685477580
    // a digit 7 still fits and gives LLONG_MAX, while 8 lowers the limit to 922337203685477579 and
    // the value is clamped.
    if (v > (LLONG_MAX - digit) / 10) {
      v = LLONG_MAX;
      break;
    }
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

int header_int(const HeaderEntry* list, const char* key) {
  const HeaderEntry* e = find_header(list, key);
  if (e == nullptr) return -1;
  // Lenient, unlike header_int64: "12abc" reads as 12 and a value without digits as 0. A result of
  // -1 can mean a missing key or a real -1.
  long long v = parse_decimal(e->value, e->value + e->value_len);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Returns 0 on success, -1 for a missing key and -2 for a malformed or out-of-range number; `out`
// is written only on success and may be null.
int header_int64(const HeaderEntry* list, const char* key, int64_t* out) {
  const HeaderEntry* e = find_header(list, key);
  if (e == nullptr) return -1;
  const char* p = e->value;
  const char* end = e->value + e->value_len;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  const char* digits = p;
  // Accumulated as a negative number so that INT64_MIN is reachable.
  int64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    int d = *p - '0';
    // Division truncates toward zero: at v = -922337203685477580 a digit 8 passes and reaches
    // INT64_MIN, while 9 is refused.
    if (v < (INT64_MIN + d) / 10) return -2;
    v = v * 10 - d;
  }
  if (p == digits) return -2;
  while (p < end && *p == ' ') ++p;
  if (p != end) return -2;
  if (!negative) {
    // The positive counterpart of INT64_MIN does not fit, and negating it would overflow.
    if (v == INT64_MIN) return -2;
    v = -v;
  }
  if (out) *out = v;
  return 0;
}

int copy_header(const HeaderEntry* list, const char* key, char* dst, size_t cap) {
  if (dst == nullptr || cap == 0) return -2;
  std::memset(dst, 0, cap);
  const HeaderEntry* e = find_header(list, key);
  if (e == nullptr) return -1;
  // A NUL inside the value would make the copied string end early and differ from what was sent,
  // so it is refused.
  if (std::memchr(e->value, '\0', static_cast<size_t>(e->value_len)) != nullptr) return -2;
  return base::bounded::copy_n(dst, cap, e->value, e->value_len) < 0 ? -2 : 0;
}

void free_headers(HeaderEntry* list) {
  while (list != nullptr) {
    // Read before the delete, as the entry is gone afterwards.
    HeaderEntry* next = list->next;
    delete list;
    list = next;
  }
}

HeaderEntry* parse_query(const char* text, int length) {
  if (text == nullptr || length <= 0) return nullptr;
  HeaderEntry* head = nullptr;
  HeaderEntry* tail = nullptr;
  const char* end = text + length;
  const char* pair = text;
  // Equality is allowed because a trailing '&' leaves `pair` at the end; that empty pair has no
  // '=' and adds nothing. Values are not percent-decoded here.
  while (pair <= end) {
    const char* amp = static_cast<const char*>(std::memchr(pair, '&', static_cast<size_t>(end - pair)));
    const char* pair_end = amp ? amp : end;
    const char* eq = static_cast<const char*>(std::memchr(pair, '=', static_cast<size_t>(pair_end - pair)));
    if (eq != nullptr) {
      const char* value = eq + 1;
      const char* value_end = pair_end;
      trim_value(&value, &value_end);
      if (!append(&head, &tail, pair, eq, value, value_end)) {
        free_headers(head);
        return nullptr;
      }
    }
    if (amp == nullptr) break;
    pair = amp + 1;
  }
  return head;
}

int parse_target(RequestTarget* rec, const char* text) {
  if (rec == nullptr || text == nullptr) return -1;
  std::memset(rec, 0, sizeof *rec);
  size_t len = strnlen(text, sizeof rec->url);
  if (len >= sizeof rec->url) {
    len = sizeof rec->url - 1;
    rec->truncated = 1;
  }
  base::bounded::copy_n(rec->url, text, static_cast<long>(len));

  const char* url = rec->url;
  const char* end = url + len;
  const char* path = url;
  size_t scheme = 0;
  if (len >= 7 && strncasecmp(url, "http://", 7) == 0) {
    scheme = 7;
  } else if (len >= 8 && strncasecmp(url, "https://", 8) == 0) {
    scheme = 8;
  }
  if (scheme > 0) {
    path = url + scheme;
    while (path < end && *path != '/' && *path != '?') ++path;
    if (path < end && *path == '/') ++path;
  }
  const char* q = static_cast<const char*>(std::memchr(path, '?', static_cast<size_t>(end - path)));
  rec->uri = path;
  rec->uri_len = static_cast<int>((q ? q : end) - path);
  rec->params = q ? q + 1 : end;
  rec->params_len = q ? static_cast<int>(end - (q + 1)) : 0;
  return 0;
}

// The caller releases the result with delete[]. Output stops at 1023 decoded bytes, and '+' is
// left as it is.
char* url_decode(const char* text) {
  if (text == nullptr) return nullptr;
  constexpr size_t kMax = 1023;
  char* out = new (std::nothrow) char[kMax + 1];
  if (out == nullptr) return nullptr;
  size_t n = 0;
  const char* p = text;
  while (*p != '\0' && n < kMax) {
    char c = *p;
    // Checking p[1] before p[2] keeps the read within the terminator. "%41" becomes 4 * 16 + 1 =
    // 65, 'A'; a malformed escape such as "%zz" is copied literally.
    if (c == '%' && p[1] != '\0' && p[2] != '\0' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
      c = static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
      // A decoded NUL ends the result, as a C string could not carry anything after it.
      if (c == '\0') break;
      p += 3;
    } else {
      ++p;
    }
    out[n++] = c;
  }
  out[n] = '\0';
  return out;
}

const char* command_name(Command code) {
  int i = static_cast<int>(code);
  if (i < 0 || i >= kCommandCount) return "??";
  return kCommandNames[i];
}

Command command_of(const char* name) {
  if (name == nullptr) return Command::kNone;
  for (int i = 0; i < kCommandCount; ++i) {
    // Case matters here, unlike in find_header. An unknown name gives the same code as "none".
    if (std::strcmp(kCommandNames[i], name) == 0) return static_cast<Command>(i);
  }
  return Command::kNone;
}

}  // namespace tavri::proto
