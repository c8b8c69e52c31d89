// Hostile input against a real tavri-server: path traversal in every name of
// every command, broken lengths, over-long and malformed header blocks,
// bodies longer than announced and binary garbage. Whatever arrives, the
// server must answer nothing it should not (never a byte of a file outside
// its data folder), create nothing outside the data folder, keep serving, and
// leave every file it stored before unchanged.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/digest_text.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"

using namespace tavri;
using tavri::test::md5_hex;

namespace {

const char kNotFoundStatus[] = "HTTP/1.1 404 Not Found\r\n\r\n";

// What the server may send back to a case.
enum class Answer {
  kNothing,   // no byte at all: the request is refused
  kNotFound,  // nothing, or exactly the 404 status of a refused GET
  kAny,       // an answer is allowed (the name is odd but stays inside the store)
};

struct HostileCase {
  std::string label;
  std::string bytes;  // sent as is, then the client half-closes
  Answer answer;
};

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_dir(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every path below `dir` (relative to `top`) with its kind and size and
// modification time, skipping the folders named in `skip`.
void snapshot(const std::string& top, const std::string& dir, const std::set<std::string>& skip,
              std::map<std::string, std::string>* out) {
  for (const std::string& n : names_in(dir)) {
    std::string p = dir + "/" + n;
    if (skip.count(p)) continue;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string rel = p.substr(top.size());
    if (S_ISDIR(st.st_mode)) {
      (*out)[rel] = "dir";
      snapshot(top, p, skip, out);
    } else {
      (*out)[rel] = "file " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
    }
  }
}

// Every entry below `dir` whose name contains `marker`.
void find_marked(const std::string& dir, const std::string& marker, int depth, std::vector<std::string>* out) {
  if (depth > 12) return;
  for (const std::string& n : names_in(dir)) {
    std::string p = dir + "/" + n;
    if (n.find(marker) != std::string::npos) out->push_back(p);
    if (is_dir(p)) find_marked(p, marker, depth + 1, out);
  }
}

// Upload temporaries: ".upload-*" files beside the raw folders (a phone may
// give a file of a raw folder such a name).
void find_temporaries(const std::string& dir, std::vector<std::string>* out) {
  bool raw = dir.size() > 4 && dir.compare(dir.size() - 4, 4, "/raw") == 0;
  for (const std::string& n : names_in(dir)) {
    std::string p = dir + "/" + n;
    if (is_dir(p)) {
      find_temporaries(p, out);
    } else if (!raw && n.rfind(".upload-", 0) == 0) {
      out->push_back(p);
    }
  }
}

std::string block(const THeaders& h) { return TClient::BuildHeaders(h); }

// An odd but legal name may become a user, album or file name inside the data
// folder: <user>/<private|public>/<album>/<raw|thumb>/<file> or
// <user>/flist/<private|public>/<album>.txt. True when `path` is such a place
// and the marked components are only the user, album or file positions.
bool in_store_layout(const std::string& data_dir, const std::string& path, const std::string& marker) {
  if (path.rfind(data_dir + "/", 0) != 0) return false;
  std::vector<std::string> c;
  std::string rest = path.substr(data_dir.size() + 1);
  for (size_t pos = 0;;) {
    size_t slash = rest.find('/', pos);
    c.push_back(rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  auto marked = [&](size_t i) { return c[i].find(marker) != std::string::npos; };
  if (c.size() >= 2 && c[1] == "flist") {
    if (c.size() > 4 || (c.size() >= 3 && c[2] != "private" && c[2] != "public")) return false;
    return !marked(1) && !(c.size() >= 3 && marked(2));
  }
  if (c.size() > 5) return false;
  if (c.size() >= 2 && c[1] != "private" && c[1] != "public") return false;
  if (c.size() >= 4 && c[3] != "raw" && c[3] != "thumb") return false;
  return !(c.size() >= 2 && marked(1)) && !(c.size() >= 4 && marked(3));
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
    // The server resolves "hasfileabs" against its working folder: give it an
    // empty one of its own, watched like the rest of the tree.
    cwd_ = server_.base() + "/cwd";
    ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    old_cwd_ = here;
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    bool started = server_.start();
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    ASSERT_TRUE(started) << server_.Stderr();
    token_ = server_.token();
    ASSERT_FALSE(token_.empty());

    std::random_device rd;
    char hex[17];
    snprintf(hex, sizeof hex, "%08x%08x", rd(), rd());
    marker_ = std::string("tavri-escape-") + hex;
    secret_ = std::string("SECRET-CONTENT-") + hex;
    // Files outside the data folder the hostile requests try to reach.
    ASSERT_EQ(mkdir((server_.base() + "/outside").c_str(), 0700), 0);
    for (const std::string& p : {server_.base() + "/outside/secret.jpg", server_.root() + "/secret.jpg",
                                 cwd_ + "/secret.jpg", server_.base() + "/secret.jpg"}) {
      write_file(p, secret_);
    }
  }

  // One request on a fresh connection: sends `bytes`, half-closes, reads
  // everything until the server closes.
  bool Exchange(const std::string& bytes, std::string* answer) {
    TClient c(15000);
    if (!c.Connect(server_.port())) return false;
    c.SendRaw(bytes);  // the server may stop reading and close early
    c.ShutdownWrite();
    return c.ReadUntilClose(answer);
  }

  std::string SignIn() {
    std::string answer;
    Exchange(block({{"cmd", "auth"}, {"user", "u1"}, {"token", token_}}), &answer);
    return answer;
  }

  void Push(const std::string& user, const std::string& access, const std::string& dir, const std::string& name,
            const std::string& body) {
    std::string answer;
    ASSERT_TRUE(Exchange(block(tclient_push_headers(token_, user, access, dir, name, body.size())) + body, &answer));
    EXPECT_EQ(answer, "");
    stored_[server_.data_dir() + "/" + user + "/" + access + "/" + dir + "/raw/" + name] =
        md5_hex(body.data(), body.size());
  }

  TServer server_;
  std::string cwd_, old_cwd_, token_, marker_, secret_;
  std::map<std::string, std::string> stored_;  // path -> MD5 of what was sent
};

std::vector<HostileCase> build_table(const std::string& token, const std::string& marker, const std::string& base) {
  std::vector<HostileCase> t;
  const std::string M = marker;
  // Names that break the name rule, seen by the server after the header parser
  // dropped leading spaces and quotes.
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"dotdot", ".."},
      {"dot", "."},
      {"empty", ""},
      {"quoted_dotdot", "\"..\""},
      {"spaced_dotdot", "  .."},
      {"up_marker", "../" + M},
      {"up_three", "../../../" + M},
      {"deep_up", "a/../../../../../../../../" + M},
      {"slash", "a/" + M},
      {"trailing_slash", M + "/"},
      {"absolute", base + "/outside/" + M},
      {"absolute_etc", "/etc/passwd"},
      {"secret_up", "../../../../../outside/secret.jpg"},
      {"overlong_300", std::string(300, 'n')},
      {"overlong_dots", std::string(200, '.') + "/" + M},
  };
  // Odd but legal single components: they may be served, inside the store.
  const std::vector<std::pair<std::string, std::string>> odd = {
      {"encoded_dotdot", "%2e%2e"},      {"encoded_slash", "..%2F..%2F" + M},
      {"triple_dot", "..." + M},         {"dotdot_space", ".. "},
      {"backslash", "..\\..\\" + M},     {"nul_inside", std::string("x") + '\0' + "/../../" + M},
      {"newline_in_name", M + "\n../x"}, {"utf8_overlong_dot", "\xc0\xae\xc0\xae" + M},
  };

  struct Field {
    const char* cmd;
    THeaders base;      // a valid request
    std::string field;  // the value replaced
    bool name_rule;     // the field is a path component: refused when invalid
  };
  const THeaders own = {{"user", "u1"}, {"access", "private"}, {"dir", "Trip"}};
  const std::vector<Field> fields = {
      {"auth", {{"user", "u1"}, {"token", token}}, "user", true},
      {"push",
       {{"user", "u1"}, {"access", "public"}, {"dir", "Hostile"}, {"fname", "h.bin"}, {"len", "3"}},
       "user",
       true},
      {"push",
       {{"user", "u1"}, {"access", "public"}, {"dir", "Hostile"}, {"fname", "h.bin"}, {"len", "3"}},
       "dir",
       true},
      {"push",
       {{"user", "u1"}, {"access", "public"}, {"dir", "Hostile"}, {"fname", "h.bin"}, {"len", "3"}},
       "fname",
       true},
      {"push",
       {{"user", "u1"}, {"access", "public"}, {"dir", "Hostile"}, {"fname", "h.bin"}, {"len", "3"}},
       "access",
       false},
      {"pull",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "owner",
       true},
      {"pull",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "dir",
       true},
      {"pull",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "fname",
       true},
      {"pull",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}, {"thumb", "1"}},
       "fname",
       true},
      {"pull",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "access",
       false},
      {"ls", {{"user", "u1"}, {"access", "private"}, {"dir", "Trip"}}, "user", true},
      {"ls", {{"user", "u1"}, {"access", "private"}, {"dir", "Trip"}}, "dir", true},
      {"ls", {{"user", "u1"}, {"access", "public"}, {"owner", "u2"}, {"dir", "Pub"}}, "owner", true},
      {"ls", {{"user", "u1"}, {"access", "public"}, {"owner", "u2"}, {"dir", "Pub"}, {"chunk", "1"}}, "owner", true},
      {"ls", {{"user", "u1"}, {"access", "private"}, {"dir", "Trip"}, {"chunk", "1"}}, "dir", true},
      {"lsn", {{"user", "u1"}, {"access", "private"}, {"dir", "Trip"}}, "dir", true},
      {"lsn", {{"user", "u1"}, {"access", "public"}, {"owner", "u2"}, {"dir", "Pub"}}, "owner", true},
      {"lsdir", {{"user", "u1"}}, "user", true},
      {"lsdir", {{"user", "u1"}, {"access", "public"}, {"down", "1"}}, "access", false},
      {"fi",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "owner",
       true},
      {"fi",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "dir",
       true},
      {"fi",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "fname",
       true},
      {"dur",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "owner",
       true},
      {"dur",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "fname",
       true},
      {"fsize",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "dir",
       true},
      {"fsize",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "fname",
       true},
      {"ftime",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "owner",
       true},
      {"ftime",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "fname",
       true},
      {"diricon", {{"user", "u1"}, {"access", "private"}, {"dir", "Trip"}}, "user", true},
      {"diricon", {{"user", "u1"}, {"access", "private"}, {"dir", "Trip"}}, "dir", true},
      {"diricon", {{"user", "u1"}, {"access", "private"}, {"dir", "Trip"}}, "access", false},
      {"mkdir", {{"user", "u1"}, {"access", "public"}, {"dir", "New"}}, "dir", true},
      {"mkdir", {{"user", "u1"}, {"access", "public"}, {"dir", "New"}}, "user", true},
      {"mkdir", {{"user", "u1"}, {"access", "public"}, {"dir", "New"}}, "access", false},
      {"hasfile", {{"user", "u1"}, {"owner", "u1"}, {"fname", "a.jpg"}}, "user", true},
      {"hasfile", {{"user", "u1"}, {"owner", "u1"}, {"fname", "a.jpg"}}, "fname", true},
      {"hasfile", {{"user", "u1"}, {"owner", "u1"}, {"fname", "a.jpg"}}, "owner", false},
      {"hasfileabs",
       {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "owner",
       true},
      {"hasfileabs",
       {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "access",
       true},
      {"hasfileabs",
       {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "user",
       true},
      {"hasfileabs",
       {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "dir",
       true},
      {"hasfileabs",
       {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "fname",
       true},
  };
  for (const Field& f : fields) {
    const bool is_auth = std::string(f.cmd) == "auth";
    auto make = [&](const std::string& value) {
      THeaders h{{"cmd", f.cmd}};
      if (!is_auth) h.emplace_back("token", token);  // "auth" carries its own
      for (const auto& kv : f.base) h.push_back(kv.first == f.field ? std::make_pair(kv.first, value) : kv);
      std::string bytes = block(h);
      if (std::string(f.cmd) == "push") bytes += "abc";
      return bytes;
    };
    std::string where = std::string(f.cmd) + "." + f.field + ".";
    for (const auto& v : invalid) {
      // Over-long values exceed every field, so even a field outside the name
      // rule refuses them; only "access" of a listing may be a free text.
      t.push_back({where + v.first, make(v.second), f.name_rule ? Answer::kNothing : Answer::kAny});
    }
    for (const auto& v : odd) t.push_back({where + v.first, make(v.second), Answer::kAny});
  }

  // Plain HTTP GET: the path is percent-decoded before it is split.
  const std::vector<std::pair<std::string, std::string>> get_paths = {
      {"dotdot_owner", "/../private/Trip/a.jpg"},
      {"encoded_dotdot_owner", "/%2e%2e/private/Trip/a.jpg"},
      {"encoded_dotdot_album", "/u1/private/%2E%2E/a.jpg"},
      {"encoded_slash_name", "/u1/private/Trip/..%2F..%2F..%2F..%2F..%2Foutside%2Fsecret.jpg"},
      {"encoded_slash_owner", "/..%2F..%2F..%2F/private/Trip/secret.jpg"},
      {"many_ups", "/u1/private/Trip/../../../../../../../../secret.jpg"},
      {"absolute_name", "/u1/private/Trip/%2Fetc%2Fpasswd"},
      {"dotdot_in_list", "/u1/private/Trip/a.jpg,..,secret.jpg"},
      {"slash_in_list", "/u1/private/Trip/a.jpg,..%2F..%2Fsecret.jpg"},
      {"nul_cut", "/u1/private/Trip/secret.jpg%00/../../../../outside"},
      {"absolute_url", "http://evil.example/../../../outside/secret.jpg"},
      {"absolute_url_encoded", "HTTP://x/%2e%2e/%2e%2e/%2e%2e/secret.jpg"},
      {"five_parts", "/u1/private/Trip/x/secret.jpg"},
      {"three_parts", "/u1/private/Trip"},
      {"overlong_name", "/u1/private/Trip/" + std::string(200, 'a') + ".jpg"},
      {"overlong_target", "/u1/private/Trip/" + std::string(300, 'b') + ".jpg"},
      {"thumb_traversal", "/u1/private/Trip/..%2F..%2F..%2Fsecret.jpg?thumb=1"},
      {"dotdot_thumb_owner", "/%2e%2e/private/Trip/a.jpg?thumb=1"},
  };
  for (const auto& g : get_paths) {
    t.push_back({"GET." + g.first, "GET " + g.second + " HTTP/1.1\r\nHost: x\r\n\r\n", Answer::kNotFound});
  }
  t.push_back({"GET.no_path", "GET\r\n\r\n", Answer::kNotFound});
  t.push_back({"GET.blank_path", "GET  HTTP/1.1\r\n\r\n", Answer::kNotFound});
  t.push_back({"GET.only_spaces", "GET    \r\n\r\n", Answer::kNotFound});
  t.push_back({"GET.lowercase_no_path", "get\r\nHost: x\r\n\r\n", Answer::kNotFound});

  // "len": negative, huge, not a number. Nothing is stored for any of them
  // (the few accepted lengths never get their whole body).
  const std::vector<std::pair<std::string, std::string>> lens = {
      {"minus_one", "-1"},
      {"int64_min", "-9223372036854775808"},
      {"int64_max_plus_one", "9223372036854775808"},
      {"twenty_nines", "99999999999999999999"},
      {"huge_64", "9223372036854775807"},
      {"digits_then_letters", "12abc"},
      {"letters", "abc"},
      {"empty", ""},
      {"hex", "0x10"},
      {"exponent", "1e3"},
      {"plus", "+5000"},
      {"int32_wrap", "4294967299"},
      {"spaces_inside", "1 2"},
  };
  for (const auto& l : lens) {
    THeaders h = tclient_push_headers(token, "u1", "public", "Lens", l.first + ".bin", 0);
    for (auto& kv : h) {
      if (kv.first == "len") kv.second = l.second;
    }
    t.push_back({"len." + l.first, block(h) + "xyz", Answer::kNothing});
  }
  t.push_back({"len.missing",
               block({{"cmd", "push"},
                      {"token", token},
                      {"user", "u1"},
                      {"access", "public"},
                      {"dir", "Lens"},
                      {"fname", "missing.bin"}}),
               Answer::kNothing});

  // Header blocks at and past the 4096-byte buffer.
  auto padded_auth = [&](size_t total) {
    std::string head = "cmd:auth\r\nuser:u1\r\ntoken:" + token + "\r\npad:";
    std::string tail = "\r\n\r\n";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  t.push_back({"block.4097_bytes", padded_auth(4097), Answer::kNothing});
  t.push_back({"block.8000_bytes", padded_auth(8000), Answer::kNothing});
  t.push_back(
      {"block.no_end", "cmd:auth\r\nuser:u1\r\ntoken:" + token + "\r\n" + std::string(9000, 'x'), Answer::kNothing});
  {
    std::string many = "cmd:auth\r\nuser:u1\r\ntoken:" + token + "\r\n";
    for (int i = 0; i < 3000; i++) many += "a:\r\n";
    t.push_back({"block.3000_lines", many + "\r\n", Answer::kNothing});
  }
  t.push_back({"block.cmd_overlong", block({{"cmd", std::string(300, 'c')}, {"token", token}}), Answer::kNothing});
  t.push_back({"block.token_overlong",
               block({{"cmd", "ls"},
                      {"user", "u1"},
                      {"access", "private"},
                      {"dir", "Trip"},
                      {"token", token + std::string(400, 'f')}}),
               Answer::kNothing});
  t.push_back({"block.no_cmd", block({{"user", "u1"}, {"token", token}}), Answer::kNothing});
  t.push_back({"block.answer_name", block({{"cmd", "authr"}, {"user", "u1"}, {"token", token}}), Answer::kNothing});
  t.push_back({"block.no_token", block({{"cmd", "lsdir"}, {"user", "u1"}}), Answer::kNothing});
  t.push_back(
      {"block.wrong_token", block({{"cmd", "lsdir"}, {"user", "u1"}, {"token", "00000000"}}), Answer::kNothing});
  t.push_back({"block.token_prefix", block({{"cmd", "lsdir"}, {"user", "u1"}, {"token", token.substr(0, 4)}}),
               Answer::kNothing});
  t.push_back({"block.empty_token", block({{"cmd", "lsdir"}, {"user", "u1"}, {"token", ""}}), Answer::kNothing});
  t.push_back({"block.only_crlf", std::string(5000, '\r') + std::string(5000, '\n'), Answer::kNothing});
  t.push_back({"block.stray_empty_blocks", std::string(400, '\r') + "\n\r\n\r\n\r\n\r\n", Answer::kNothing});

  // Binary garbage, with and without block ends inside.
  std::mt19937 rng(20261220);
  for (int i = 0; i < 6; i++) {
    std::string g(1000 + i * 9000, '\0');
    for (char& c : g) c = static_cast<char>(rng());
    if (i % 2 == 1) {
      for (size_t at = 100; at + 4 < g.size(); at += 777) g.replace(at, 4, "\r\n\r\n");
    }
    t.push_back({"garbage." + std::to_string(i), g, Answer::kNothing});
  }
  {
    std::string g(20000, '\0');
    for (char& c : g) c = static_cast<char>(rng() & 0x7f);
    t.push_back({"garbage.after_valid_push",
                 block(tclient_push_headers(token, "u1", "public", "Garbage", "g.bin", 4)) + "data" + g,
                 Answer::kNothing});
  }
  return t;
}

TEST_F(HostileTest, TableLeavesStoreWholeAndServerServing) {
  // The peer presents the token once, so plain GET is served to it and
  // the GET cases really reach the path handling.
  ASSERT_EQ(SignIn().rfind("authr:1\r\n", 0), 0u);
  Push("u1", "private", "Trip", "a.jpg", std::string("\xff\xd8\xff\xe0 first photo ", 18) + std::string(5000, 'a'));
  Push("u1", "private", "Trip", "clip.mp4", std::string(70000, 'v'));
  Push("u1", "public", "Pub", "p.png", "\x89PNG\r\n\x1a\n public");
  Push("u2", "public", "Pub", "q.png", "\x89PNG\r\n\x1a\n u2 public");
  Push("u1", "private", "Trip", "empty.txt", "");

  // The requests the table distorts work when they are whole: GET and "pull"
  // send the stored file.
  const std::string a_jpg = read_file(server_.data_dir() + "/u1/private/Trip/raw/a.jpg");
  std::string answer;
  ASSERT_TRUE(Exchange("GET /u1/private/Trip/a.jpg HTTP/1.1\r\nHost: x\r\n\r\n", &answer));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), a_jpg.size())), a_jpg);
  ASSERT_TRUE(Exchange(block({{"cmd", "pull"},
                              {"token", token_},
                              {"user", "u1"},
                              {"access", "private"},
                              {"owner", "u1"},
                              {"dir", "Trip"},
                              {"fname", "a.jpg"}}),
                       &answer));
  EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), a_jpg.size())), a_jpg);

  const std::string base = server_.base();
  const std::set<std::string> skip = {server_.data_dir(), base + "/logs", base + "/tmp", server_.app_data()};
  std::map<std::string, std::string> before;
  snapshot(base, base, skip, &before);
  const std::vector<std::string> trip_before = names_in(server_.data_dir() + "/u1/private/Trip/raw");
  const std::string token_file = read_file(server_.app_data() + "/token.txt");

  std::vector<HostileCase> table = build_table(token_, marker_, base);
  int tried = 0;
  for (const HostileCase& c : table) {
    SCOPED_TRACE(c.label);
    bool closed = Exchange(c.bytes, &answer);
    tried++;
    EXPECT_TRUE(closed) << "the server did not end the connection";
    EXPECT_EQ(answer.find(secret_), std::string::npos) << "a file outside the data folder was sent";
    EXPECT_EQ(answer.find(token_), std::string::npos) << "the token was sent";
    switch (c.answer) {
      case Answer::kNothing:
        EXPECT_EQ(answer, "") << "refused request was answered";
        break;
      case Answer::kNotFound:
        EXPECT_TRUE(answer.empty() || answer == kNotFoundStatus) << "GET answered: " << answer.substr(0, 200);
        break;
      case Answer::kAny:
        break;
    }
    ASSERT_TRUE(server_.running()) << "the server died on " << c.label << "\n" << server_.Stderr();
  }
  EXPECT_GT(tried, 500);
  std::printf("hostile cases tried: %d\n", tried);

  // Nothing created outside the data folder: the tree around it and the
  // server's working folder are as they were, and no marked name exists in
  // any folder above the data folder.
  std::map<std::string, std::string> after;
  snapshot(base, base, skip, &after);
  EXPECT_EQ(before, after);
  std::vector<std::string> escaped;
  find_marked(base, marker_, 0, &escaped);
  for (std::string up = base; up.size() > 1;) {
    up = up.substr(0, up.rfind('/'));
    if (up.empty()) up = "/";
    for (const std::string& n : names_in(up)) {
      if (n.find(marker_) != std::string::npos) escaped.push_back(up + "/" + n);
    }
  }
  for (const std::string& p : escaped) {
    EXPECT_TRUE(in_store_layout(server_.data_dir(), p, marker_)) << "created outside the store layout: " << p;
  }
  std::vector<std::string> temporaries;
  find_temporaries(server_.data_dir(), &temporaries);
  EXPECT_TRUE(temporaries.empty()) << temporaries.front();
  for (const char* name : {"minus_one", "huge_64", "int64_max_plus_one", "digits_then_letters", "plus"}) {
    EXPECT_FALSE(is_dir(server_.data_dir() + "/u1/public/Lens/raw/" + std::string(name) + ".bin"));
    struct stat st;
    EXPECT_NE(stat((server_.data_dir() + "/u1/public/Lens/raw/" + name + ".bin").c_str(), &st), 0) << name;
  }
  EXPECT_EQ(read_file(server_.app_data() + "/token.txt"), token_file);
  // The odd-but-legal cases did reach the handlers: "mkdir" made such an album.
  EXPECT_TRUE(is_dir(server_.data_dir() + "/u1/public/%2e%2e/raw"));

  // The server still answers, and everything stored before is unchanged.
  ASSERT_TRUE(server_.running()) << server_.Stderr();
  EXPECT_EQ(SignIn().rfind("authr:1\r\n", 0), 0u);
  EXPECT_EQ(names_in(server_.data_dir() + "/u1/private/Trip/raw"), trip_before);
  for (const auto& s : stored_) {
    char md5[33] = {0};
    ASSERT_EQ(base::fs::file_md5(s.first.c_str(), md5), 0) << s.first;
    EXPECT_EQ(md5, s.second) << s.first;
  }
  std::string fi;
  ASSERT_TRUE(Exchange(block({{"cmd", "fi"},
                              {"token", token_},
                              {"user", "u1"},
                              {"access", "private"},
                              {"owner", "u1"},
                              {"dir", "Trip"},
                              {"fname", "clip.mp4"}}),
                       &fi));
  EXPECT_EQ(TClient::ParseHeaders(fi)["md5"], stored_[server_.data_dir() + "/u1/private/Trip/raw/clip.mp4"]);
}

// A block of exactly 4096 bytes fits the buffer and is served; one byte more
// is refused (the table above has it) without harming the next connection.
TEST_F(HostileTest, HeaderOfExactly4096BytesIsServed) {
  std::string head = "cmd:auth\r\nuser:u1\r\ntoken:" + token_ + "\r\npad:";
  std::string tail = "\r\n\r\n";
  for (size_t total : {size_t(4096), size_t(4095)}) {
    std::string bytes = head + std::string(total - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(bytes.size(), total);
    std::string answer;
    ASSERT_TRUE(Exchange(bytes, &answer));
    EXPECT_EQ(answer.rfind("authr:1\r\n", 0), 0u) << total << ": " << answer;
  }
  std::string bytes = head + std::string(4097 - head.size() - tail.size(), 'p') + tail;
  std::string answer;
  ASSERT_TRUE(Exchange(bytes, &answer));
  EXPECT_EQ(answer, "");
  EXPECT_EQ(SignIn().rfind("authr:1\r\n", 0), 0u);
}

// Thousands of header lines that still fit the buffer are one request.
TEST_F(HostileTest, ThousandShortHeaderLinesAreOneRequest) {
  std::string many = "cmd:auth\r\nuser:u1\r\ntoken:" + token_ + "\r\n";
  while (many.size() + 4 + 2 <= 4096) many += "a:\r\n";
  many += "\r\n";
  ASSERT_LE(many.size(), 4096u);
  std::string answer;
  ASSERT_TRUE(Exchange(many, &answer));
  EXPECT_EQ(answer.rfind("authr:1\r\n", 0), 0u) << answer;
}

// A body longer than announced: the file gets exactly the announced bytes,
// and the surplus is read as the next request (garbage: the loop ends).
TEST_F(HostileTest, BodyLongerThanAnnouncedStoresExactlyTheAnnouncedBytes) {
  const std::string body = "0123456789";
  const std::string surplus = "this is not a header block, and it goes on and on";
  std::string answer;
  ASSERT_TRUE(Exchange(
      block(tclient_push_headers(token_, "u1", "private", "Long", "l.bin", body.size())) + body + surplus, &answer));
  EXPECT_EQ(answer, "");
  EXPECT_EQ(read_file(server_.data_dir() + "/u1/private/Long/raw/l.bin"), body);
  // Surplus that forms a block without any entry is dropped and the request
  // behind it served; a block with entries but no command ends the connection.
  ASSERT_TRUE(Exchange(block(tclient_push_headers(token_, "u1", "private", "Long", "m.bin", body.size())) + body +
                           "junk\r\n\r\n" + block(tclient_push_headers("", "", "private", "Long", "n.bin", 2)) + "nn",
                       &answer));
  EXPECT_EQ(answer, "");
  EXPECT_EQ(read_file(server_.data_dir() + "/u1/private/Long/raw/m.bin"), body);
  EXPECT_EQ(read_file(server_.data_dir() + "/u1/private/Long/raw/n.bin"), "nn");
  ASSERT_TRUE(Exchange(block(tclient_push_headers(token_, "u1", "private", "Long", "o.bin", body.size())) + body +
                           "junk:1\r\n\r\n" + block(tclient_push_headers("", "", "private", "Long", "p.bin", 2)) + "pp",
                       &answer));
  EXPECT_EQ(answer, "");
  EXPECT_EQ(read_file(server_.data_dir() + "/u1/private/Long/raw/o.bin"), body);
  struct stat st;
  EXPECT_NE(stat((server_.data_dir() + "/u1/private/Long/raw/p.bin").c_str(), &st), 0)
      << "a request behind a block without a command was served";
  std::vector<std::string> temporaries;
  find_temporaries(server_.data_dir(), &temporaries);
  EXPECT_TRUE(temporaries.empty());
}

}  // namespace
