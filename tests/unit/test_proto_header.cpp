// Header-block parser, lookups, query strings, request targets, percent-decoding
// and the command table.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/http_header.h"

using namespace tavri;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct ListDeleter {
  void operator()(proto::HeaderEntry* h) const { proto::free_headers(h); }
};
using List = std::unique_ptr<proto::HeaderEntry, ListDeleter>;

// Keys and values are ranges in a larger buffer with no terminating NUL, so they are copied by
// length. The checks come first because a negative length would turn into a huge size in the
// string constructor.
Entries entries_of(const proto::HeaderEntry* h) {
  Entries out;
  for (; h != nullptr; h = h->next) {
    EXPECT_GE(h->key_len, 0);
    EXPECT_GE(h->value_len, 0);
    out.emplace_back(std::string(h->key, h->key_len), std::string(h->value, h->value_len));
  }
  return out;
}

// A parsed block together with the bytes its entries point into.
struct Parsed {
  std::unique_ptr<std::string> bytes;  // on the heap: stays put when Parsed moves
  // Declared after `bytes`, so it is destroyed first, while the buffer its entries point into
  // still exists.
  List list;
  proto::HeaderEntry* get() const { return list.get(); }
  proto::HeaderEntry* operator->() const { return list.get(); }
};

Parsed parse(std::string block) {
  // The block moves to its final place on the heap before it is parsed. Parsing first and moving
  // afterwards could leave the entries pointing at the old storage, above all for short strings
  // kept inside the string object.
  Parsed p{std::make_unique<std::string>(std::move(block)), nullptr};
  p.list.reset(proto::parse_header_block(p.bytes->data(), static_cast<int>(p.bytes->size())));
  return p;
}

struct HeaderCase {
  const char* name;
  std::string block;
  Entries want;
};

TEST(HttpHeaderParse, Table) {
  const HeaderCase cases[] = {
      {"plain", "cmd:push\r\n\r\n", {{"cmd", "push"}}},
      {"space after colon dropped", "cmd: push\r\n\r\n", {{"cmd", "push"}}},
      {"space after value kept", "cmd:push \r\n\r\n", {{"cmd", "push "}}},
      {"quoted value", "fname:\"a b.jpg\"\r\n\r\n", {{"fname", "a b.jpg"}}},
      {"leading spaces and quotes, one trailing quote", "k: \"\" x\"\"\r\n\r\n", {{"k", "x\""}}},
      {"only quotes and spaces", "k: \" \"\r\n\r\n", {{"k", ""}}},
      {"empty value", "k:\r\n\r\n", {{"k", ""}}},
      {"empty key", ":v\r\n\r\n", {{"", "v"}}},
      {"key taken as written", "CMD :ls\r\n\r\n", {{"CMD ", "ls"}}},
      {"only the first colon splits", "t:12:30:00\r\n\r\n", {{"t", "12:30:00"}}},
      {"several lines in order",
       "cmd:ls\r\nuser:u1\r\ntoken:abc\r\n\r\n",
       {{"cmd", "ls"}, {"user", "u1"}, {"token", "abc"}}},
      {"GET request line",
       "GET /u/private/a/x.jpg?thumb=1 HTTP/1.1\r\nHost: h:1\r\n\r\n",
       {{"GET", "/u/private/a/x.jpg?thumb=1"}, {"Host", "h:1"}}},
      {"lower-case get line", "get  \"/a b\r\n\r\n", {{"get", "/a"}}},
      {"HEAD request line",
       "HEAD /u/public/a/x.mp4 HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n",
       {{"HEAD", "/u/public/a/x.mp4"}, {"Range", "bytes=0-1"}}},
      {"lower-case head line", "head /x HTTP/1.1\r\n\r\n", {{"head", "/x"}}},
      {"mixed-case head is no request line", "Head /x\r\ncmd:ls\r\n\r\n", {{"cmd", "ls"}}},
      {"status line", "HTTP/1.1 200 OK\r\nlen:3\r\n\r\n", {{"HTTP/1.1", "200"}, {"len", "3"}}},
      {"http status line lower case", "http/1.1 404 Not Found\r\n\r\n", {{"http/1.1", "404"}}},
      {"request line without space", "GET\r\n\r\n", {{"GET", ""}}},
      {"request line prefix without space", "getaway\r\n\r\n", {{"getaway", ""}}},
      {"mixed-case prefix is no request line", "Get /x\r\nGettysburg\r\ncmd:ls\r\n\r\n", {{"cmd", "ls"}}},
      {"line without colon ignored", "hello world\r\ncmd:ls\r\n\r\n", {{"cmd", "ls"}}},
      {"bare empty block", "\r\n\r\n", {}},
      {"request line with colon is a key line", "GET http://h/x HTTP/1.1\r\n\r\n", {{"GET http", "//h/x HTTP/1.1"}}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed list = parse(c.block);
    EXPECT_EQ(entries_of(list.get()), c.want);
  }
}

TEST(HttpHeaderParse, EntriesPointIntoTheBuffer) {
  // Offsets in the block: 'a' is at 0 and its value at 2, CR LF takes 3 and 4, "bb" starts at 5,
  // its colon is at 7 and the skipped space at 8, so the value starts at 9.
  Parsed list = parse("a:1\r\nbb: 22\r\n\r\n");
  const std::string& block = *list.bytes;
  ASSERT_NE(list.get(), nullptr);
  EXPECT_EQ(list->key, block.data());
  EXPECT_EQ(list->value, block.data() + 2);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->key, block.data() + 5);
  EXPECT_EQ(list->next->value, block.data() + 9);
  EXPECT_EQ(list->next->next, nullptr);
}

TEST(HttpHeaderParse, StaysInsideTheGivenLength) {
  // The bytes after the block belong to a body or the next block.
  std::string bytes = "cmd:ls\r\n\r\ncmd:push\r\n\r\n";
  // The first block is 10 bytes long: six for "cmd:ls" and four for the two line ends. Reading
  // further would add cmd:push to the entries.
  List list(proto::parse_header_block(bytes.data(), 10));
  EXPECT_EQ(entries_of(list.get()), (Entries{{"cmd", "ls"}}));
  EXPECT_EQ(proto::parse_header_block(nullptr, 4), nullptr);
  EXPECT_EQ(proto::parse_header_block(bytes.data(), 0), nullptr);
}

TEST(HttpHeaderGet, IgnoresAsciiCaseAndTakesTheFirst) {
  // Two fields differ only in case, so the lookup for USER must give the earlier "a". The cmdx
  // line and the lookup for "cm" check that whole names are compared, not prefixes.
  Parsed list = parse("CMD:ls\r\nUser:a\r\nuser:b\r\ncmdx:y\r\n\r\n");
  const proto::HeaderEntry* e = proto::find_header(list.get(), "cmd");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->value, e->value_len), "ls");
  e = proto::find_header(list.get(), "USER");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->value, e->value_len), "a");
  EXPECT_EQ(proto::find_header(list.get(), "cm"), nullptr);
  EXPECT_EQ(proto::find_header(list.get(), "token"), nullptr);
  EXPECT_EQ(proto::find_header(nullptr, "cmd"), nullptr);
  EXPECT_EQ(proto::find_header(list.get(), nullptr), nullptr);
}

// The lenient reader: it takes the leading digits and ignores the rest, gives 0 where there are
// none, and clamps to the int range. A missing field gives -1, and as negative values are returned
// as written, -1 alone does not prove that the field is absent.
TEST(HttpHeaderGetInt, Table) {
  struct Case {
    const char* line;
    int want;
  } cases[] = {
      {"len:12\r\n", 12},
      {"len:12abc\r\n", 12},
      {"len: 42\r\n", 42},
      {"len:-5\r\n", -5},
      {"len:+7\r\n", 7},
      {"len:abc\r\n", 0},
      {"len:\r\n", 0},
      {"len:99999999999\r\n", INT_MAX},
      {"len:-99999999999\r\n", INT_MIN},
      {"other:3\r\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The case's line already ends in CR LF; the one added here is the empty line that closes the
    // block.
    Parsed list = parse(std::string(c.line) + "\r\n");
    EXPECT_EQ(proto::header_int(list.get(), "len"), c.want);
  }
}

// The strict reader: only trailing spaces may follow the number, and text, an empty value or
// overflow gives -2, so 9223372036854775807 passes and one more is refused. A missing field gives
// -1, which here cannot be confused with a value, because the number comes back through `out`.
TEST(HttpHeaderGetInt64, Table) {
  struct Case {
    const char* value;
    int rc;
    int64_t want;
  } cases[] = {
      {"5000000000", 0, 5000000000LL},
      {"0", 0, 0},
      {"12  ", 0, 12},
      {"+3", 0, 3},
      {"-1", 0, -1},
      {"9223372036854775807", 0, INT64_MAX},
      {"-9223372036854775808", 0, INT64_MIN},
      {"9223372036854775808", -2, 0},
      {"-9223372036854775809", -2, 0},
      {"99999999999999999999999", -2, 0},
      {"12abc", -2, 0},
      {"1 2", -2, 0},
      {"", -2, 0},
      {"-", -2, 0},
      {"abc", -2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Parsed list = parse(std::string("len:") + c.value + "\r\n\r\n");
    // 777 is a marker: on failure the caller's variable must keep what it held before the call.
    int64_t out = 777;
    EXPECT_EQ(proto::header_int64(list.get(), "len", &out), c.rc);
    EXPECT_EQ(out, c.rc == 0 ? c.want : 777);
  }
  Parsed list = parse("x:1\r\n\r\n");
  int64_t out = 777;
  EXPECT_EQ(proto::header_int64(list.get(), "len", &out), -1);
  EXPECT_EQ(out, 777);
}

TEST(HttpHeaderCopy, RefusesWhatDoesNotFit) {
  // These lengths sit on both sides of the limit: 255 bytes and a NUL just fill the 256-byte
  // field, while 256 bytes leave no room for the NUL.
  std::string v255(255, 'a');
  std::string v256(256, 'b');
  // The explicit length of 7 is needed because a plain literal would end at the embedded NUL and
  // lose "y" and the line end.
  std::string block = "a:" + v255 + "\r\nb:" + v256 + "\r\nc:\r\n" + std::string("d:x\0y\r\n", 7) + "\r\n";
  Parsed list = parse(block);
  char field[256];
  EXPECT_EQ(proto::copy_header(list.get(), "a", field, sizeof field), 0);
  EXPECT_EQ(std::string(field), v255);
  // Filled with 'z' so that the checks below prove the refusal wrote zeros at both ends of the
  // field, rather than finding old ones.
  std::memset(field, 'z', sizeof field);
  EXPECT_EQ(proto::copy_header(list.get(), "b", field, sizeof field), -2);
  EXPECT_EQ(field[0], '\0');
  EXPECT_EQ(field[255], '\0');
  EXPECT_EQ(proto::copy_header(list.get(), "c", field, sizeof field), 0);
  EXPECT_STREQ(field, "");
  // A value with a NUL inside is refused although it would fit, since as a C string it would read
  // as just "x".
  EXPECT_EQ(proto::copy_header(list.get(), "d", field, sizeof field), -2);
  EXPECT_STREQ(field, "");
  EXPECT_EQ(proto::copy_header(list.get(), "e", field, sizeof field), -1);
  EXPECT_STREQ(field, "");
}

// A '%' without two hex digits after it stays as written, and '+' is not turned into a space.
// Decoding is a single pass: "%2541" becomes "%41" and not "A". A decoded NUL ends the result as a
// C string, so "x%00y" reads as "x".
TEST(UrlDecode, Table) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"%2F", "/"},
      {"a%2fb", "a/b"},
      {"%41%42c", "ABc"},
      {"a%20b.jpg", "a b.jpg"},
      {"%e4%b8%ad", "\xe4\xb8\xad"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"ab%4", "ab%4"},
      {"%", "%"},
      {"100%", "100%"},
      {"a+b", "a+b"},
      {"x%00y", "x"},
      {"%2541", "%41"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The caller owns the returned array and has to release it with delete[], which
    // unique_ptr<char[]> does.
    std::unique_ptr<char[]> out(proto::url_decode(c.in));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out.get()), c.want);
  }
  EXPECT_EQ(proto::url_decode(nullptr), nullptr);
}

TEST(UrlDecode, ResultHoldsAtMost1023Bytes) {
  std::string in(2000, 'a');
  std::unique_ptr<char[]> out(proto::url_decode(in.c_str()));
  EXPECT_EQ(std::strlen(out.get()), 1023u);
  std::string encoded;
  // The limit counts decoded bytes, not input: 3300 characters stand for 1100 bytes and are cut to
  // 1023. Cutting the input at 1023 characters would leave only 341.
  for (int i = 0; i < 1100; ++i) encoded += "%41";
  out.reset(proto::url_decode(encoded.c_str()));
  EXPECT_EQ(std::string(out.get()), std::string(1023, 'A'));
}

TEST(TurlParse, Table) {
  struct Case {
    const char* in;
    const char* uri;
    const char* params;
  } cases[] = {
      {"/u/private/a/x.jpg?thumb=1", "/u/private/a/x.jpg", "thumb=1"},
      {"/a/b", "/a/b", ""},
      {"/a?b?c", "/a", "b?c"},
      {"?q=1", "", "q=1"},
      {"/a?", "/a", ""},
      {"http://host:21575/u/a?x=1", "u/a", "x=1"},
      {"HTTPS://h/p/q", "p/q", ""},
      {"Http://h?x=1", "", "x=1"},
      {"http://host", "", ""},
      {"httpx://h/p", "httpx://h/p", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    proto::RequestTarget rec;
    // The non-zero fill makes a field that parse_target forgot to set show up in the checks below.
    std::memset(&rec, 0x55, sizeof rec);
    ASSERT_EQ(proto::parse_target(&rec, c.in), 0);
    EXPECT_STREQ(rec.url, c.in);
    EXPECT_EQ(rec.truncated, 0);
    ASSERT_NE(rec.uri, nullptr);
    EXPECT_EQ(std::string(rec.uri, rec.uri_len), c.uri);
    ASSERT_NE(rec.params, nullptr);
    EXPECT_EQ(std::string(rec.params, rec.params_len), c.params);
    // uri and params point into rec.url itself, not into the input, so they are valid only as long
    // as `rec` is. They are non-null even when their part is empty.
    EXPECT_GE(rec.uri, rec.url);
    EXPECT_LE(rec.params + rec.params_len, rec.url + sizeof rec.url);
  }
}

TEST(TurlParse, LongTargetIsCutAndMarked) {
  proto::RequestTarget rec;
  std::string exact(255, 'p');
  ASSERT_EQ(proto::parse_target(&rec, exact.c_str()), 0);
  EXPECT_EQ(rec.truncated, 0);
  EXPECT_EQ(rec.uri_len, 255);
  // The '?' comes after 300 characters, beyond the 255 that are kept, so the whole query is lost.
  // A caller sees this only from `truncated`; the empty params look like those of a target without
  // a query.
  std::string longer = "/" + std::string(299, 'p') + "?thumb=1";
  ASSERT_EQ(proto::parse_target(&rec, longer.c_str()), 0);
  EXPECT_EQ(rec.truncated, 1);
  EXPECT_EQ(std::strlen(rec.url), 255u);
  EXPECT_EQ(rec.params_len, 0);
  EXPECT_EQ(proto::parse_target(nullptr, "/a"), -1);
  EXPECT_EQ(proto::parse_target(&rec, nullptr), -1);
}

// Pieces are split at '&' and then at their first '=', so "k=v=w" gives the value "v=w". A piece
// without '=' is dropped, while an empty key or value is kept. Spaces and quotes are treated as in
// header values: leading ones go, a trailing space stays.
TEST(ParseHttpParams, Table) {
  struct Case {
    const char* in;
    Entries want;
  } cases[] = {
      {"thumb=1", {{"thumb", "1"}}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a&b=2", {{"b", "2"}}},
      {"a=\"x y\"", {{"a", "x y"}}},
      {"a= 1 ", {{"a", "1 "}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"=v", {{"", "v"}}},
      {"a=", {{"a", ""}}},
      {"a=1&", {{"a", "1"}}},
      {"&&a=1", {{"a", "1"}}},
      {"noequals", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    List list(proto::parse_query(c.in, static_cast<int>(std::strlen(c.in))));
    EXPECT_EQ(entries_of(list.get()), c.want);
  }
  EXPECT_EQ(proto::parse_query(nullptr, 3), nullptr);
}

TEST(GetTargetToParams, ThumbQueryEndToEnd) {
  Parsed list = parse("GET /u1/private/Trip/a.jpg?thumb=1 HTTP/1.1\r\n\r\n");
  const proto::HeaderEntry* get = proto::find_header(list.get(), "GET");
  ASSERT_NE(get, nullptr);
  // The header value is followed in its buffer by " HTTP/1.1" and has no NUL of its own, while
  // parse_target takes a C string; hence the copy.
  std::string target(get->value, get->value_len);
  proto::RequestTarget rec;
  ASSERT_EQ(proto::parse_target(&rec, target.c_str()), 0);
  EXPECT_EQ(std::string(rec.uri, rec.uri_len), "/u1/private/Trip/a.jpg");
  List params(proto::parse_query(rec.params, rec.params_len));
  EXPECT_EQ(entries_of(params.get()), (Entries{{"thumb", "1"}}));
}

TEST(CommandTable, NamesAndCodes) {
  auto code_of = [](int value) { return static_cast<proto::Command>(value); };
  EXPECT_STREQ(proto::command_name(code_of(0)), "none");
  EXPECT_STREQ(proto::command_name(proto::Command::kPush), "push");
  EXPECT_STREQ(proto::command_name(proto::Command::kHasFileAbsAnswer), "hasfileabsr");
  EXPECT_STREQ(proto::command_name(code_of(27)), "GET");
  EXPECT_STREQ(proto::command_name(code_of(28)), "??");
  EXPECT_STREQ(proto::command_name(code_of(-1)), "??");
  EXPECT_STREQ(proto::command_name(code_of(INT_MIN)), "??");
  // The round trip also shows that no two codes share a name, since a shared one would come back
  // as the same code for both.
  for (int code = 0; code <= static_cast<int>(proto::Command::kGet); ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(static_cast<int>(proto::command_of(proto::command_name(code_of(code)))), code);
  }
  for (const char* unknown : {"PUSH", "pus", "pushx", "", "??", "get"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(proto::command_of(unknown), proto::Command::kNone);
  }
  EXPECT_EQ(proto::command_of(nullptr), proto::Command::kNone);
}

}  // namespace
