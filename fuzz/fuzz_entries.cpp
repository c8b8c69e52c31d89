/*
 * Four fuzz targets feed raw bytes to the protocol code and abort when a stated property does not
 * hold. The header, query and URL targets parse the input twice, once with the protocol functions
 * and once with small reference parsers written here, then compare entries, lookups and copies.
 * The request-loop target serves a whole connection over a socket pair, with a feeder thread as
 * the client, inside a temporary folder tree, and then checks descriptors, folders and stored
 * files. That target keeps process-wide state: setup_once creates it, rebuild_data resets the data
 * folder, and the event receiver records stored paths that check_data reads at the end. Because of
 * this state and the changed working folder, request-loop inputs must run one at a time.
 */
#include "fuzz/fuzz_entries.h"

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/net.h"
#include "base/owners.h"
#include "base/thread.h"
#include "media/media_tools.h"
#include "protocol/command_table.h"
#include "protocol/commands.h"
#include "protocol/connection.h"
#include "protocol/connection_events.h"
#include "protocol/http_header.h"
#include "protocol/server_context.h"
#include "protocol/sign_in_guard.h"
#include "protocol/upload_result.h"
#include "store/album_index.h"
#include "store/album_layout.h"

using namespace tavri;

namespace {

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends in abort(), which raises SIGABRT for the fuzzer to record. abort() runs no atexit handlers,
// so cleanup_sandbox is skipped and the temporary tree of a failing input stays on disk.
void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("fuzz property broken: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  abort();
}

// The do/while wrapper makes the check a single statement, so it can stand under an unbraced if.
// The message arguments are evaluated only when the condition is false.
#define FUZZ_CHECK(cond, ...)       \
  do {                              \
    if (!(cond)) fail(__VA_ARGS__); \
  } while (0)

// ---------------------------------------------------------------- references

struct ref_entry {
  // Offsets, not pointers, because the reference may parse a different buffer from the one the
  // tested parser saw; check_entries adds them to its own base.
  size_t key, key_len, value, value_len;  // offsets into the parsed text
};

// Any run of these bytes is dropped before a value, but at the end of a value at most one quote is
// removed and spaces stay.
bool skip_byte(char c) { return c == ' ' || c == '"'; }

// The header block format, written out independently of protocol/http_header.cpp.
std::vector<ref_entry> ref_parse_header(const std::string& b) {
  std::vector<ref_entry> out;
  size_t pos = 0;
  const size_t n = b.size();
  while (true) {
    size_t eol = b.find("\r\n", pos);
    if (eol == std::string::npos) break;  // unreachable for a block ending in CR LF CR LF
    size_t colon = b.find(':', pos);
    // The search for ':' runs over the rest of the block, so a colon of a later line must be ruled
    // out. For `user: "ann"` at pos 0 the colon is 4, v moves from 5 to 7, vend goes from 11 to
    // 10, and the value is 3 bytes at 7.
    if (colon != std::string::npos && colon < eol) {
      size_t v = colon + 1;
      while (v < eol && skip_byte(b[v])) v++;
      size_t vend = eol;
      if (vend > pos && b[vend - 1] == '"') vend--;
      // A value of one lone quote is skipped from the front and trimmed from the back, which
      // leaves vend below v; the test gives length 0 where the unsigned subtraction would wrap.
      out.push_back({pos, colon - pos, v, vend > v ? vend - v : 0});
    } else if (b.compare(pos, 3, "get") == 0 || b.compare(pos, 3, "GET") == 0 || b.compare(pos, 4, "head") == 0 ||
               b.compare(pos, 4, "HEAD") == 0 || b.compare(pos, 4, "http") == 0 || b.compare(pos, 4, "HTTP") == 0) {
      size_t sp = b.find(' ', pos);
      if (sp == std::string::npos || sp > eol) {
        // No space in this line: the whole line is the key, with an empty value placed at the line
        // end.
        out.push_back({pos, eol - pos, eol, 0});
      } else {
        size_t v = sp + 1;
        while (v < eol && skip_byte(b[v])) v++;
        size_t vend = b.find(' ', v);
        if (vend == std::string::npos || vend > eol) vend = eol;
        out.push_back({pos, sp - pos, v, vend - v});
      }
    }
    pos = eol + 2;
    // At most two bytes left means only the CR LF of the closing blank line remains. pos never
    // exceeds n here, so the subtraction cannot wrap.
    if (n - pos <= 2) break;
  }
  return out;
}

std::vector<ref_entry> ref_parse_params(const char* text, size_t len) {
  std::vector<ref_entry> out;
  size_t pos = 0;
  // pos may equal len, after a trailing '&' or for empty text; that last piece is empty, has no
  // '=' and adds nothing.
  while (pos <= len) {
    size_t amp = pos;
    while (amp < len && text[amp] != '&') amp++;
    size_t eq = pos;
    while (eq < amp && text[eq] != '=') eq++;
    // A piece without '=' is dropped, and only the first '=' splits: `thumb=1&x` gives one entry,
    // key 5 bytes at 0 and value 1 byte at 6, while `a=b=c` has the value `b=c`.
    if (eq < amp) {
      size_t v = eq + 1;
      while (v < amp && skip_byte(text[v])) v++;
      size_t vend = amp;
      if (vend > eq + 1 && text[vend - 1] == '"') vend--;
      out.push_back({pos, eq - pos, v, vend > v ? vend - v : 0});
    }
    if (amp >= len) break;
    pos = amp + 1;
  }
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked is_hex first, since whatever is neither a digit nor a to f is taken
// as A to F.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string ref_url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // Needs two more bytes after '%': `%41` becomes 4 * 16 + 1 = 65, 'A'. A cut or non-hex
    // sequence such as `%4` or `%zz` is kept byte for byte, and '+' is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      char c = static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2]));
      // A decoded zero byte ends the text, because the result is compared with a C string.
      if (c == '\0') break;
      out.push_back(c);
      i += 3;
    } else {
      out.push_back(s[i]);
      i++;
    }
  }
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool key_equals_nocase(const proto::HeaderEntry* e, const char* key) {
  size_t n = strlen(key);
  // Entry keys are not terminated, so the lengths must agree before bytes are compared. An empty
  // key matches an entry whose key has length 0.
  if (e->key_len < 0 || static_cast<size_t>(e->key_len) != n) return false;
  for (size_t i = 0; i < n; i++) {
    if (lower(e->key[i]) != lower(key[i])) return false;
  }
  return true;
}

// Compares an entry list with the reference entries over the same text.
void check_entries(const proto::HeaderEntry* list, const std::vector<ref_entry>& ref, const char* base, size_t len,
                   const char* what) {
  size_t i = 0;
  for (const proto::HeaderEntry* e = list; e != nullptr; e = e->next, i++) {
    // Must come first in the loop: the checks below index ref[i], which exists only while i is in
    // range.
    FUZZ_CHECK(i < ref.size(), "%s: more entries than expected (%zu)", what, ref.size());
    FUZZ_CHECK(e->key_len >= 0 && e->value_len >= 0, "%s: negative length in entry %zu", what, i);
    // Compares addresses, not bytes: an entry has to point into the parsed text itself, at the
    // expected offset.
    FUZZ_CHECK(e->key == base + ref[i].key && static_cast<size_t>(e->key_len) == ref[i].key_len,
               "%s: entry %zu key at %td len %d, expected %zu len %zu", what, i, e->key - base, e->key_len, ref[i].key,
               ref[i].key_len);
    FUZZ_CHECK(static_cast<size_t>(e->value_len) == ref[i].value_len, "%s: entry %zu value len %d, expected %zu", what,
               i, e->value_len, ref[i].value_len);
    // The pointer of an empty value is left unchecked; only its length has to agree.
    if (e->value_len > 0) {
      FUZZ_CHECK(e->value == base + ref[i].value, "%s: entry %zu value at %td, expected %zu", what, i, e->value - base,
                 ref[i].value);
      FUZZ_CHECK(e->value + e->value_len <= base + len, "%s: entry %zu value past the text", what, i);
    }
  }
  // Catches a list that ends too early; the check inside the loop sees only surplus entries.
  FUZZ_CHECK(i == ref.size(), "%s: %zu entries, expected %zu", what, i, ref.size());
}

// The number at the start of a value: sign and leading digits. *digits counts
// the digits, *exact says whether the whole value is that number followed by
// spaces only; the result saturates at +-2^100.
__int128 ref_leading_int(const char* v, size_t n, size_t* digits, bool* exact) {
  // Leaves headroom for the next digit: 2^100 * 10 + 9 is still below 2^104, so x cannot overflow
  // before it is clamped, however many digits the value has.
  const __int128 cap = static_cast<__int128>(1) << 100;
  size_t i = 0;
  bool neg = false;
  if (i < n && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  size_t d0 = i;
  __int128 x = 0;
  for (; i < n && v[i] >= '0' && v[i] <= '9'; i++) {
    x = x * 10 + (v[i] - '0');
    if (x > cap) x = cap;
  }
  *digits = i - d0;
  // Trailing spaces still count as exact. `12 ` gives 12 and exact, `12kb` gives 12 but not exact,
  // and `abc` gives 0 with no digits, so not exact either.
  size_t t = i;
  while (t < n && v[t] == ' ') t++;
  *exact = *digits > 0 && t == n;
  return neg ? -x : x;
}

void check_lookups(const proto::HeaderEntry* list, const char* key) {
  // The expected entry is the first one whose key matches without regard to case, so with
  // duplicate keys the earliest wins. find_header must return that very node, not an equal one.
  const proto::HeaderEntry* want = nullptr;
  for (const proto::HeaderEntry* e = list; e != nullptr; e = e->next) {
    if (key_equals_nocase(e, key)) {
      want = e;
      break;
    }
  }
  const proto::HeaderEntry* got = proto::find_header(list, key);
  FUZZ_CHECK(got == want, "find_header(\"%s\") gave the wrong entry", key);

  int as_int = proto::header_int(list, key);
  int64_t as64 = 12345;
  int rc64 = proto::header_int64(list, key, &as64);
  if (want == nullptr) {
    FUZZ_CHECK(as_int == -1, "header_int of a missing key gave %d", as_int);
    FUZZ_CHECK(rc64 == -1, "header_int64 of a missing key gave %d", rc64);
  } else {
    size_t digits = 0;
    bool exact = false;
    __int128 ref = ref_leading_int(want->value, static_cast<size_t>(want->value_len), &digits, &exact);
    // header_int is held to the leading number only when that fits 32 bits; for `3000000000` its
    // result is not judged, though header_int64 must still read it.
    if (ref >= INT32_MIN && ref <= INT32_MAX) {
      FUZZ_CHECK(as_int == static_cast<int>(ref), "header_int(\"%s\") gave %d, expected %lld", key, as_int,
                 static_cast<long long>(ref));
    }
    // header_int64 is stricter than header_int: for `12kb` the latter must give 12, while the
    // former must answer -2, as it must for no digits or a number beyond 64 bits.
    bool fits = exact && ref >= INT64_MIN && ref <= INT64_MAX;
    FUZZ_CHECK(rc64 == (fits ? 0 : -2), "header_int64(\"%s\") answered %d", key, rc64);
    if (fits) {
      FUZZ_CHECK(as64 == static_cast<int64_t>(ref), "header_int64(\"%s\") gave %lld, expected %lld", key,
                 static_cast<long long>(as64), static_cast<long long>(ref));
    }
  }

  static const size_t kCaps[] = {1, 8, 20, 64, 128, 256};
  for (size_t cap : kCaps) {
    // One byte longer than the largest capacity, so that field[cap] exists as a guard byte for
    // each size tried.
    char field[257];
    memset(field, 0x55, sizeof field);
    int rc = proto::copy_header(list, key, field, cap);
    FUZZ_CHECK(field[cap] == 0x55, "copy_header wrote past a %zu-byte field", cap);
    if (want == nullptr) {
      FUZZ_CHECK(rc == -1, "copy_header of a missing key gave %d", rc);
      continue;
    }
    size_t n = static_cast<size_t>(want->value_len);
    bool has_nul = memchr(want->value, '\0', n) != nullptr;
    // Success needs room for the terminator: 8 bytes do not fit a capacity of 8, but 7 do.
    if (rc == 0) {
      FUZZ_CHECK(n < cap && memcmp(field, want->value, n) == 0 && field[n] == '\0',
                 "copy_header(\"%s\", %zu) copied the wrong bytes", key, cap);
    } else {
      FUZZ_CHECK(rc == -2, "copy_header of a present key gave %d", rc);
      // A refusal is accepted for only two reasons, a value that does not fit with its terminator
      // or one holding a zero byte. Accepting a value with a zero byte is allowed too, as long as
      // all its bytes were copied.
      FUZZ_CHECK(n >= cap || has_nul, "copy_header refused a %zu-byte value into %zu bytes", n, cap);
      FUZZ_CHECK(field[0] == '\0', "copy_header left a cut value after refusing");
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- fuzz_header

int fuzz_header_one(const uint8_t* data, size_t size) {
  // The limit also keeps the length well within the int that parse_header_block takes.
  if (size > 65536) return 0;
  std::string s(reinterpret_cast<const char*>(data), size);
  if (s.find("\r\n\r\n") == std::string::npos) s += "\r\n\r\n";
  // Cuts the input behind its first blank line, so the parser gets exactly one complete block.
  // `a:1` becomes 7 bytes ending in CR LF CR LF.
  s.resize(s.find("\r\n\r\n") + 4);

  // An exact-size heap copy, so that any read past the block is caught.
  std::unique_ptr<char[]> block(new char[s.size()]);
  memcpy(block.get(), s.data(), s.size());
  proto::HeaderEntry* list = proto::parse_header_block(block.get(), static_cast<int>(s.size()));
  check_entries(list, ref_parse_header(s), block.get(), s.size(), "parse_header_block");

  static const char* kKeys[] = {"cmd", "CMD",  "len",        "LEN",   "token", "user",           "fname", "GET",
                                "get", "http", "connection", "thumb", "",      "Content-Length", "tma"};
  for (const char* k : kKeys) check_lookups(list, k);
  for (const proto::HeaderEntry* e = list; e != nullptr; e = e->next) {
    std::string k(e->key, static_cast<size_t>(e->key_len));
    // The lookup functions take C strings, so a key with a zero byte inside cannot be asked for.
    if (k.find('\0') != std::string::npos) continue;
    check_lookups(list, k.c_str());
    std::string upper = k;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // The same key in upper case must find the same first entry, which exercises the case folding
    // on keys the input itself chose.
    check_lookups(list, upper.c_str());
  }
  // The entries point into block, so the list is released while block still exists.
  proto::free_headers(list);
  return 0;
}

// ---------------------------------------------------------------- fuzz_query

int fuzz_query_one(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // An empty query still gets a valid one-byte buffer; otherwise the allocation has exactly the
  // size of the text, so a read past its end leaves the heap block.
  std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
  if (size > 0) memcpy(text.get(), data, size);
  proto::HeaderEntry* list = proto::parse_query(text.get(), static_cast<int>(size));
  check_entries(list, ref_parse_params(text.get(), size), text.get(), size, "parse_query");
  for (const char* k : {"thumb", "THUMB", "x", ""}) check_lookups(list, k);
  proto::free_headers(list);
  return 0;
}

// ---------------------------------------------------------------- fuzz_url

namespace {

void check_target(const char* text) {
  proto::RequestTarget rec;
  // Fills the record with non-zero bytes, so that a field parse_target forgets to set shows up as
  // a wrong value instead of a lucky zero.
  memset(&rec, 0x5a, sizeof rec);
  FUZZ_CHECK(proto::parse_target(&rec, text) == 0, "parse_target refused a text");
  size_t n = strlen(text);
  // Has to hold before strlen below may run on rec.url.
  FUZZ_CHECK(memchr(rec.url, '\0', sizeof rec.url) != nullptr, "target.url not terminated");
  size_t ulen = strlen(rec.url);
  FUZZ_CHECK(ulen == std::min<size_t>(n, 255) && memcmp(rec.url, text, ulen) == 0,
             "target.url is not the target cut at 255 bytes");
  // 255 bytes fit beside the terminator and give 0; 256 bytes are cut and give 1.
  FUZZ_CHECK(rec.truncated == (n > 255 ? 1 : 0), "target.truncated is %d for %zu bytes", rec.truncated, n);
  const char* end = rec.url + ulen;
  FUZZ_CHECK(rec.uri_len >= 0 && rec.params_len >= 0, "negative target length");
  // The pointers are examined only for non-empty parts, so an absent path or query may leave them
  // at any value.
  if (rec.uri_len > 0) {
    FUZZ_CHECK(rec.uri >= rec.url && rec.uri + rec.uri_len <= end, "target.uri outside the url");
  }
  if (rec.params_len > 0) {
    FUZZ_CHECK(rec.params >= rec.url && rec.params + rec.params_len <= end, "target.params outside the url");
  }

  // Where the path starts.
  std::string u(rec.url, ulen);
  std::string low = u.substr(0, 8);
  for (char& c : low) c = lower(c);
  size_t p = 0;
  bool scheme = false;
  if (low.compare(0, 7, "http://") == 0) {
    p = 7;
    scheme = true;
  } else if (low.compare(0, 8, "https://") == 0) {
    p = 8;
    scheme = true;
  }
  if (scheme) {
    // The authority runs to the first '/' (which the path follows) or '?'.
    size_t stop = u.find_first_of("/?", p);
    p = stop == std::string::npos ? ulen : (u[stop] == '/' ? stop + 1 : stop);
  }
  size_t q = u.find('?', p);
  size_t uri_end = q == std::string::npos ? ulen : q;
  FUZZ_CHECK(static_cast<size_t>(rec.uri_len) == uri_end - p, "target.uri has %d bytes, expected %zu", rec.uri_len,
             uri_end - p);
  if (rec.uri_len > 0) FUZZ_CHECK(rec.uri == rec.url + p, "target.uri starts at the wrong byte");
  size_t plen = q == std::string::npos ? 0 : ulen - q - 1;
  FUZZ_CHECK(static_cast<size_t>(rec.params_len) == plen, "target.params has %d bytes, expected %zu", rec.params_len,
             plen);
  if (plen > 0) {
    FUZZ_CHECK(rec.params == rec.url + q + 1, "target.params starts at the wrong byte");
    // The params part is parsed where it lies inside rec.url, so entry offsets are measured from
    // rec.params and the list must be freed before rec goes away.
    proto::HeaderEntry* params = proto::parse_query(rec.params, rec.params_len);
    check_entries(params, ref_parse_params(rec.params, plen), rec.params, plen, "params of a url");
    check_lookups(params, "thumb");
    proto::free_headers(params);
  }
}

}  // namespace

int fuzz_url_one(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(strlen(text.c_str()));  // the functions see a C string
  std::unique_ptr<char[]> c(new char[text.size() + 1]);
  memcpy(c.get(), text.c_str(), text.size() + 1);

  char* decoded = proto::url_decode(c.get());
  // Null is tolerated only for text longer than 1023 bytes; shorter text must decode.
  FUZZ_CHECK(decoded != nullptr || text.size() > 1023, "url_decode gave null");
  std::string want = ref_url_decode(text);
  if (decoded != nullptr) {
    size_t dlen = strlen(decoded);
    FUZZ_CHECK(dlen <= 1023, "url_decode gave %zu bytes", dlen);
    // The limit applies to the decoded length: a 1200-byte text full of %41 decodes to 400 bytes
    // and, unless null was returned, must match exactly. Beyond 1023 decoded bytes a prefix is
    // enough.
    if (want.size() <= 1023) {
      FUZZ_CHECK(want == decoded, "url_decode gave \"%s\", expected \"%s\"", decoded, want.c_str());
    } else {
      FUZZ_CHECK(want.compare(0, dlen, decoded) == 0, "url_decode of a long text is no prefix of the decoding");
    }
    // The target parser sees both the decoded text here and the raw text below.
    check_target(decoded);
  }
  delete[] decoded;
  FUZZ_CHECK(proto::url_decode(nullptr) == nullptr, "url_decode(null) is not null");
  check_target(c.get());
  proto::RequestTarget rec;
  FUZZ_CHECK(proto::parse_target(&rec, nullptr) == -1 && proto::parse_target(nullptr, c.get()) == -1,
             "parse_target accepted a null argument");
  return 0;
}

// ---------------------------------------------------------------- fuzz_request_loop

namespace {

const char kToken[] = "5f3a9c0e";
constexpr uint32_t kTrustedPeer = 0x0100000a;  // 10.0.0.1

// Sorted, because check_sandbox compares the result directly with its expected lists and readdir
// promises no order. A folder that cannot be opened gives an empty list.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> out;
  base::UniqueDir d(opendir(dir.c_str()));
  if (!d) return out;
  while (dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is itself unlinked and the tree it points to
  // is left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& n : list_names(path)) remove_tree(path + "/" + n);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void make_dir(const std::string& p) {
  if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create %s: %s", p.c_str(), strerror(errno));
}

void write_file(const std::string& p, const std::string& bytes) {
  FILE* f = fopen(p.c_str(), "wbe");
  if (f == nullptr) fail("cannot create %s", p.c_str());
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// The count includes the descriptor that opendir holds during the listing. It is there in both
// counts of an input, so it cancels out in the comparison.
int count_open_fds() { return static_cast<int>(list_names("/proc/self/fd").size()); }

// The temporary tree, made once per process:
//   <root>/outside/                 empty, a sibling at every level above the data folder
//   <root>/l1/outside/
//   <root>/l1/l2/outside/
//   <root>/l1/l2/cwd/               the process's working folder ("hasfileabs" resolves here)
//   <root>/l1/l2/album/kelpbox_data the data folder, rebuilt before each input
struct sandbox {
  std::string root, album, data, cwd;
  std::map<std::string, std::vector<std::string>> fixed;  // folder -> its only allowed entries
  std::set<std::string> baseline_raw;                     // raw entries of the rebuilt data folder
};

// Null until setup_once runs; the helpers below dereference it unchecked. It is never freed, so
// the exit handler can still read the root path.
sandbox* g_box = nullptr;
std::vector<proto::Command> g_installed_handlers;  // request codes the command table lacked
std::set<std::string> g_finished;                  // paths reported stored by upload_ended during one input

// Writes a file and also records it as part of the starting state, so that check_data does not
// expect an upload report for it. Thumbnails go through write_file alone, since only raw folders
// are checked that way.
void raw_file(const std::string& rel, const std::string& bytes) {
  write_file(g_box->data + "/" + rel, bytes);
  g_box->baseline_raw.insert(g_box->data + "/" + rel);
}

void rebuild_data() {
  const std::string& d = g_box->data;
  remove_tree(d);
  make_dir(d);
  // Parents stand before their children in this list, because make_dir creates a single level.
  for (const char* p :
       {"/u1", "/u1/private", "/u1/private/Trip", "/u1/private/Trip/raw", "/u1/private/Trip/thumb", "/u1/public",
        "/u1/public/Pub", "/u1/public/Pub/raw", "/u1/public/Pub/thumb", "/u1/public/Empty", "/u1/public/Empty/raw",
        "/u2", "/u2/public", "/u2/public/Shared", "/u2/public/Shared/raw"}) {
    make_dir(d + p);
  }
  g_box->baseline_raw.clear();
  raw_file("u1/private/Trip/raw/a.jpg", std::string("\xff\xd8\xff\xe0 not really a jpeg", 22));
  raw_file("u1/private/Trip/raw/clip.mp4", "no video in here");
  raw_file("u1/private/Trip/raw/b c.txt", "two words");
  write_file(d + "/u1/private/Trip/thumb/a.jpg.jpg", "thumbnail bytes");
  raw_file("u1/public/Pub/raw/p.png", "png");
  write_file(d + "/u1/public/Pub/thumb/p.png.jpg", "thumb of p");
  raw_file("u2/public/Shared/raw/s.txt", "shared");
}

void check_sandbox(const char* when) {
  for (const auto& f : g_box->fixed) {
    std::vector<std::string> now = list_names(f.first);
    // Only names are compared, so both sides must be sorted; the lists in `fixed` are written in
    // that order.
    if (now != f.second) {
      std::string got;
      for (const std::string& n : now) got += " " + n;
      fail("%s: folder %s outside the data folder changed, holds:%s", when, f.first.c_str(), got.c_str());
    }
  }
}

// Walks the data folder: no upload temporary (a ".upload-*" file of an album
// folder, listed at depth 3) survives, and every new entry of
// a raw folder (<data>/<user>/<access>/<album>/raw/<entry>, listed at depth 4)
// is a regular file whose upload was announced.
void check_data(const std::string& dir, int depth) {
  for (const std::string& n : list_names(dir)) {
    std::string p = dir + "/" + n;
    struct stat st;
    // lstat again, so that a link is seen as a link; the recursion at the end therefore never
    // walks through one.
    FUZZ_CHECK(lstat(p.c_str(), &st) == 0, "cannot examine %s", p.c_str());
    // Temporaries live in the album folder; a phone may name a file or folder so elsewhere.
    FUZZ_CHECK(depth != 3 || !S_ISREG(st.st_mode) || n.compare(0, 8, ".upload-") != 0,
               "upload temporary left behind: %s", p.c_str());
    // Depth counts folders below the data folder, itself 0: u1 is 1, private 2, Trip 3 and
    // Trip/raw 4. The name test separates raw from its sibling thumb at the same depth.
    bool in_raw = depth == 4 && dir.size() >= 4 && dir.compare(dir.size() - 4, 4, "/raw") == 0;
    if (in_raw && g_box->baseline_raw.count(p) == 0) {
      FUZZ_CHECK(S_ISREG(st.st_mode), "raw entry that is no regular file: %s", p.c_str());
      FUZZ_CHECK(g_finished.count(p) == 1, "raw file never reported stored: %s", p.c_str());
    }
    FUZZ_CHECK(!S_ISLNK(st.st_mode), "symbolic link in the data folder: %s", p.c_str());
    if (S_ISDIR(st.st_mode)) check_data(p, depth + 1);
  }
}

// True when a terminator lies within the first cap bytes. It stands before is_valid_name in each
// condition, so that an unterminated name stops at the && and is not read as a C string.
bool name_ok(const char* s, size_t cap) { return s != nullptr && memchr(s, '\0', cap) != nullptr; }

// The receiver of the request-loop target: checks the names and paths the
// events carry and notes every file reported stored.
class FuzzEvents : public proto::ConnectionEvents {
 public:
  void signed_in(const char* user) override {
    FUZZ_CHECK(name_ok(user, 128) && store::is_valid_name(user), "signed_in with a bad user name");
  }
  void upload_began(int, const char*, const char*, const char*, const char*, int64_t) override {}
  void upload_progressed(int, int64_t, int64_t) override {}
  void upload_ended(int, const char* user, const char*, const char*, const char*, int64_t, proto::UploadResult result,
                    const char* stored_path) override {
    // Other results make no claim about a file on disk. If such an upload still left one in a raw
    // folder, check_data finds it missing from g_finished.
    if (result != proto::UploadResult::kStored) return;
    FUZZ_CHECK(name_ok(user, 128) && store::is_valid_name(user), "upload_ended (stored) with a bad user name");
    FUZZ_CHECK(name_ok(stored_path, 256), "upload_ended stored path is no text of at most 255 bytes");
    std::string p(stored_path);
    const std::string& d = g_box->data;
    // The added slash matters: without it a sibling folder whose name merely starts with that of
    // the data folder would pass.
    FUZZ_CHECK(p.compare(0, d.size() + 1, d + "/") == 0, "stored file outside the data folder: %s", stored_path);
    for (const char* bad : {"/../", "/./", "//"}) {
      FUZZ_CHECK(p.find(bad) == std::string::npos, "stored file path with %s: %s", bad, stored_path);
    }
    struct stat st;
    // The file must already be at its final path when the event is sent, not just when the
    // connection ends.
    FUZZ_CHECK(lstat(stored_path, &st) == 0 && S_ISREG(st.st_mode), "stored file is not a regular file: %s",
               stored_path);
    size_t slash = p.rfind('/');
    FUZZ_CHECK(slash >= 4 && p.compare(slash - 4, 4, "/raw") == 0, "stored file not in a raw folder: %s", stored_path);
    g_finished.insert(p);
  }
  void wrong_token(uint32_t) override {}
  void code_accepted(uint32_t) override {}
  void album_made(const char* user, const char* album) override {
    FUZZ_CHECK(name_ok(user, 128) && store::is_valid_name(user), "album_made with a bad user name");
    FUZZ_CHECK(name_ok(album, 128) && store::is_valid_name(album), "album_made with a bad album name");
  }
};

// Every request reaches its handler, also while the command table of this
// build still lacks some of them.
const std::pair<proto::Command, proto::Handler> kHandlers[] = {
    {proto::Command::kAuth, proto::handle_auth},
    {proto::Command::kPull, proto::handle_get},
    {proto::Command::kPush, proto::handle_push},
    {proto::Command::kFi, proto::handle_fi},
    {proto::Command::kLs, proto::handle_ls},
    {proto::Command::kLsn, proto::handle_lsn},
    {proto::Command::kHasFileAbs, proto::handle_hasfileabs},
    {proto::Command::kHasFile, proto::handle_hasfile},
    {proto::Command::kMkdir, proto::handle_mkdir},
    {proto::Command::kLsdir, proto::handle_lsdir},
    {proto::Command::kDirIcon, proto::handle_diricon},
    {proto::Command::kDur, proto::handle_dur},
    {proto::Command::kFsize, proto::handle_fsize},
    {proto::Command::kFtime, proto::handle_ftime},
    {proto::Command::kGet, proto::handle_get},
};

// The server of one input: its own index, sign-in guard and GET trust, so
// that nothing of an earlier input carries over (a wrong token of an earlier
// input makes no later one wait). Only kTrustedPeer is trusted for GET.
// The media services of the whole run: their helper's socket stays open for
// the life of the process, so that every input counts the same descriptors.
media::MediaTools* g_media = nullptr;

// Needs setup_once to have run, because g_media is dereferenced here. index is declared before
// context, so it is constructed first and outlives the context that is given it.
struct FuzzServer {
  FuzzServer() : context(index, *g_media, options()) {
    context.peers().trust(kTrustedPeer);
    // Only the codes found missing in the command table are installed; for the others the table's
    // own handler stays in use.
    for (proto::Command code : g_installed_handlers) {
      for (const auto& h : kHandlers) {
        if (h.first == code) context.set_handler(code, h.second);
      }
    }
  }
  // No ffmpeg while fuzzing: a missing thumbnail stays missing.
  static proto::ServerOptions options() {
    proto::ServerOptions o;
    o.make_thumbnails = false;
    return o;
  }
  store::AlbumIndex index;
  proto::ServerContext context;
};

void cleanup_sandbox() {
  if (g_box != nullptr) remove_tree(g_box->root);
}

void setup_once() {
  if (g_box != nullptr) return;
  g_box = new sandbox;
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavri-fuzz-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy of the
  // template.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) fail("mkdtemp %s: %s", templ.c_str(), strerror(errno));
  sandbox& b = *g_box;
  b.root = buf.data();
  b.album = b.root + "/l1/l2/album";
  b.data = store::data_folder_of(b.album);
  b.cwd = b.root + "/l1/l2/cwd";
  // Parents come before children again; the root itself already exists from mkdtemp. The data
  // folder is not made here but by rebuild_data.
  for (const std::string& p : {b.root + "/outside", b.root + "/l1", b.root + "/l1/outside", b.root + "/l1/l2",
                               b.root + "/l1/l2/outside", b.cwd, b.album}) {
    make_dir(p);
  }
  b.fixed[b.root] = {"l1", "outside"};
  b.fixed[b.root + "/outside"] = {};
  b.fixed[b.root + "/l1"] = {"l2", "outside"};
  b.fixed[b.root + "/l1/outside"] = {};
  b.fixed[b.root + "/l1/l2"] = {"album", "cwd", "outside"};
  b.fixed[b.root + "/l1/l2/outside"] = {};
  b.fixed[b.cwd] = {};
  b.fixed[b.album] = {store::kDataFolderName};
  // Relative paths resolve inside cwd, which must stay empty, so a file created through one is
  // noticed by check_sandbox.
  if (chdir(b.cwd.c_str()) != 0) fail("chdir %s: %s", b.cwd.c_str(), strerror(errno));
  atexit(cleanup_sandbox);
  // Playing times of uploaded media are read by the thumbnail helper, whose
  // socket stays open for the life of the process. It starts here, as each
  // program starts it with its thumbnail worker, so that socket is open
  // before the first input counts descriptors.
  g_media = new media::MediaTools;
  g_media->start_helper();

  for (const auto& h : kHandlers) {
    if (proto::find_handler(h.first) == nullptr) {
      fprintf(stderr, "fuzz_request_loop: the command table has no handler for \"%s\"; installed it\n",
              proto::command_name(h.first));
      g_installed_handlers.push_back(h.first);
    }
  }
}

// Feeds `in` into `fd` and drains what comes back, until the other end closes.
void feed(int fd, const std::string& in) {
  size_t sent = 0;
  bool writing = true;
  if (in.empty()) {
    // Closes only the sending direction: the server sees the end of the input while its replies
    // can still be read.
    shutdown(fd, SHUT_WR);
    writing = false;
  }
  char sink[8192];
  while (true) {
    // POLLOUT is requested only while there is data left; a writable socket would otherwise make
    // poll return at once and the loop spin.
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Replies are read even while input is still being sent. Otherwise a long reply could fill the
    // socket buffer and leave the server and this thread each waiting for the other.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      // End of stream, meaning the server's descriptor was closed; this is the normal way out of
      // the loop.
      if (r == 0) break;
      if (r < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    if (writing && (p.revents & POLLOUT)) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would end the process.
      ssize_t w = send(fd, in.data() + sent, std::min<size_t>(in.size() - sent, 65536), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += static_cast<size_t>(w);
      // A failed send also ends the writing side, but reading goes on until the peer closes.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == in.size()) {
        shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
  }
}

}  // namespace

const char* fuzz_request_loop_token() { return kToken; }

// Runs the setup itself, so the path can be asked for before the first input.
std::string fuzz_request_loop_album_root() {
  setup_once();
  return g_box->album;
}

int fuzz_request_loop_one(const uint8_t* data, size_t size) {
  // An empty input has no flag byte to read; the upper limit is 1 MiB.
  if (size == 0 || size > (1u << 20)) return 0;
  setup_once();
  rebuild_data();

  // The first byte steers the run and is not sent. Bit 0 puts a line with the right token before
  // the input, bit 1 makes the peer the trusted address; 3 does both, and 0 sends the bytes as
  // they are from a stranger.
  const uint8_t flags = data[0];
  std::string in;
  if (flags & 1) in = std::string("token:") + kToken + "\r\n";
  in.append(reinterpret_cast<const char*>(data + 1), size - 1);

  // Taken before the socket pair is opened and compared after both ends are closed, so the two
  // counts should be equal.
  const int fds_before = count_open_fds();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair: %s", strerror(errno));

  std::unique_ptr<char[]> buf(new char[proto::kBufferSize]());
  std::unique_ptr<proto::Connection> ctx(new proto::Connection());
  FuzzEvents events;
  FuzzServer server;
  // A stranger has no address (0 is never trusted), so that a token it
  // presents cannot make its own GET trusted.
  proto::init_connection(ctx.get(), server.context, sv[0], buf.get(), proto::kBufferSize,
                         (flags & 2) ? kTrustedPeer : 0, kToken, &events, g_box->data.c_str());

  // Needs its own thread because serve_connection occupies this one. The input is passed by
  // reference, which holds because the thread is joined before `in` goes out of scope.
  std::thread feeder(feed, sv[1], std::cref(in));
  int rc = proto::serve_connection(ctx.get());
  // Must come before the join: feed returns when this end closes, so joining first could wait
  // forever. sv[1] is closed only after the join, as the feeder still uses it.
  close(sv[0]);
  feeder.join();
  close(sv[1]);

  FUZZ_CHECK(rc == 0, "serve_connection answered %d", rc);
  FUZZ_CHECK(ctx->fp == nullptr, "serve_connection returned with the upload file still open");
  FUZZ_CHECK(ctx->headers == nullptr && ctx->params == nullptr, "serve_connection returned holding header lists");
  FUZZ_CHECK(ctx->start >= 0 && ctx->used >= 0 && ctx->start + ctx->used <= ctx->size,
             "buffer cursor out of range: start %d used %d", ctx->start, ctx->used);
  int fds_after = count_open_fds();
  FUZZ_CHECK(fds_after == fds_before, "descriptors leaked: %d open before, %d after", fds_before, fds_after);
  check_sandbox("after the input");
  check_data(g_box->data, 0);
  // Emptied only after check_data has read it. Inputs share the same folder paths, so a leftover
  // entry could vouch for a file that a later input never reported.
  g_finished.clear();
  return 0;
}
