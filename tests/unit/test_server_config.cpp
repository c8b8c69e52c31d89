// ServerConfig's JSON form, the atomic file writer, the pairing token file and
// the Server's first start on an empty data folder.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "host/session.h"
#include "tests/support/temp_dir.h"

using namespace tavri;

namespace {

std::mutex g_log_lock;
std::string g_log;

void capture(base::log::Level, const char*, const std::string& text) {
  std::lock_guard<std::mutex> g(g_log_lock);
  g_log += text + "\n";
}

std::string take_log() {
  std::lock_guard<std::mutex> g(g_log_lock);
  std::string out;
  out.swap(g_log);
  return out;
}

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::set_sink(capture);
    take_log();
  }
  void TearDown() override { base::log::set_sink(nullptr); }
};

}  // namespace

TEST_F(ServerConfigTest, FromJsonTable) {
  struct {
    const char* name;
    std::string text;
    int result;
    std::string root_after;  // root starts as "/old"
    bool logs_fail;
  } cases[] = {
      {"plain", R"({"root":"/photos"})", 0, "/photos", false},
      {"extra member", R"({"root":"/a","theme":"dark","n":3})", 0, "/a", false},
      {"spaces and newline", "{ \"root\" : \"/b\" }\n", 0, "/b", false},
      {"non-ASCII", "{\"root\":\"/m\xC3\xBCnchen/\xE7\x85\xA7\xE7\x89\x87\"}", 0,
       "/m\xC3\xBCnchen/\xE7\x85\xA7\xE7\x89\x87", false},
      {"escaped", R"({"root":"/q\"x\\y\u00e9"})", 0, "/q\"x\\y\xC3\xA9", false},
      {"number root", R"({"root":5})", -1, "/old", true},
      {"null root", R"({"root":null})", -1, "/old", true},
      {"missing root", R"({"path":"/x"})", -1, "/old", true},
      {"array", R"(["root","/x"])", -1, "/old", true},
      {"not JSON", "root=/x", -1, "/old", true},
      {"empty", "", -1, "/old", true},
      {"trailing garbage", R"({"root":"/x"} {})", -1, "/old", true},
      {"comment", "{\"root\":\"/x\"} // c", -1, "/old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::Config cfg;
    cfg.set_root("/old");
    take_log();
    EXPECT_EQ(cfg.from_json(c.text), c.result);
    EXPECT_EQ(cfg.root(), c.root_after);
    EXPECT_EQ(take_log().find("parse from json fail") != std::string::npos, c.logs_fail);
  }
}

TEST_F(ServerConfigTest, ToJsonIsCompactUnescapedAndRootOnly) {
  struct {
    const char* name;
    std::string root;
    std::string json;
  } cases[] = {
      {"plain", "/home/a/Pictures", R"({"root":"/home/a/Pictures"})"},
      {"non-ASCII byte for byte", "/m\xC3\xBCnchen/\xE7\x85\xA7\xE7\x89\x87",
       "{\"root\":\"/m\xC3\xBCnchen/\xE7\x85\xA7\xE7\x89\x87\"}"},
      {"quote backslash control", "/a\"b\\c\nd\x01", R"({"root":"/a\"b\\c\nd\u0001"})"},
      {"empty", "", R"({"root":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    take_log();
    base::log::set_rules("tavri.config.debug=true");
    EXPECT_EQ(host::Config::json_of(c.root), c.json);
    base::log::set_rules("");
    EXPECT_NE(take_log().find("cfg.txt: " + c.json), std::string::npos);
    host::Config back;
    ASSERT_EQ(back.from_json(c.json), 0);
    EXPECT_EQ(back.root(), c.root);
  }
}

TEST_F(ServerConfigTest, SecondCopyMembersFollowTheRootAndAreLeftOutWhenEmpty) {
  struct {
    const char* name;
    std::string copy_to;
    std::string bwlimit;
    std::string json;
  } cases[] = {
      {"none", "", "", R"({"root":"/r"})"},
      {"folder", "/media/disk/photos", "", R"({"root":"/r","copy_to":"/media/disk/photos"})"},
      {"remote and limit", "nas:backup/tavri", "4M",
       R"({"root":"/r","copy_to":"nas:backup/tavri","copy_bwlimit":"4M"})"},
      {"limit alone", "", "1M:512k", R"({"root":"/r","copy_bwlimit":"1M:512k"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host::Config::json_of("/r", c.copy_to, c.bwlimit), c.json);
    host::Config back;
    ASSERT_EQ(back.from_json(c.json), 0);
    EXPECT_EQ(back.root(), "/r");
    EXPECT_EQ(back.copy_to(), c.copy_to);
    EXPECT_EQ(back.copy_bwlimit(), c.bwlimit);
    EXPECT_EQ(back.to_json(), c.json);
  }
  // A member that is not a string counts as not set; the root is still taken.
  host::Config odd;
  ASSERT_EQ(odd.from_json(R"({"root":"/r","copy_to":5,"copy_bwlimit":null})"), 0);
  EXPECT_EQ(odd.copy_to(), "");
  EXPECT_EQ(odd.copy_bwlimit(), "");
  // A refused text leaves the second copy as it was.
  host::Config kept;
  ASSERT_EQ(kept.from_json(R"({"root":"/r","copy_to":"/d"})"), 0);
  EXPECT_EQ(kept.from_json(R"({"copy_to":"/other"})"), -1);
  EXPECT_EQ(kept.copy_to(), "/d");
}

// The destinations a library marked: kept per DEST with a valid library id
// only, written after the other members, and taken up from another program's
// cfg.txt together with the copy settings and the check period, never the
// root.
TEST_F(ServerConfigTest, MarkedDestinationsAndWhatATakeUpTakes) {
  const std::string a = "0123456789abcdef0123456789abcdef";
  const std::string b = "fedcba9876543210fedcba9876543210";
  host::Config c;
  ASSERT_EQ(c.from_json(R"({"root":"/r","copy_to":"/d","copy_marked":{"/d":")" + a + R"(","/x":"short","/y":7}})"), 0);
  EXPECT_TRUE(c.copy_marked("/d", a));
  EXPECT_FALSE(c.copy_marked("/d", b)) << "marked by another library";
  EXPECT_FALSE(c.copy_marked("/x", "short"));
  EXPECT_FALSE(c.copy_marked("/e", a));
  EXPECT_EQ(c.to_json(), R"({"root":"/r","copy_to":"/d","copy_marked":{"/d":")" + a + R"("}})");

  host::Config other;
  ASSERT_EQ(other.from_json(R"({"root":"/elsewhere","copy_to":"nas:p","copy_bwlimit":"2M","check_every_days":3,)"
                            R"("copy_marked":{"nas:p":")" +
                            b + R"("}})"),
            0);
  c.take_up(other);
  const host::Config::Live l = c.live();
  EXPECT_EQ(l.root, "/r");
  EXPECT_EQ(l.copy_to, "nas:p");
  EXPECT_EQ(l.copy_bwlimit, "2M");
  EXPECT_EQ(l.check_every_days, 3);
  EXPECT_TRUE(c.copy_marked("nas:p", b));
  EXPECT_TRUE(c.copy_marked("/d", a)) << "a mark the other program had not read stays";
}

TEST_F(ServerConfigTest, AtomicWriteReplacesWholeOrNothing) {
  TempDir d;
  const std::string path = d.path + "/cfg.txt";
  ASSERT_EQ(base::fs::write_file_atomic(path, "first", 0644), 0);
  EXPECT_EQ(read_file(path), "first");
  ASSERT_EQ(base::fs::write_file_atomic(path, "second, longer", 0600), 0);
  EXPECT_EQ(read_file(path), "second, longer");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that does not exist: failure, and no stray temporary file anywhere.
  EXPECT_EQ(base::fs::write_file_atomic(d.path + "/missing/cfg.txt", "x", 0644), -1);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.path)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(ServerConfigTest, TokenFileIsCreatedOnceAndKept) {
  TempDir d;
  const std::string path = d.path + "/token.txt";
  std::string first;
  ASSERT_EQ(host::token_load_or_create(path, first), 0);
  EXPECT_TRUE(host::token_is_valid(first)) << first;
  EXPECT_EQ(read_file(path), first) << "no newline, nothing else";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string again;
  ASSERT_EQ(host::token_load_or_create(path, again), 0);
  EXPECT_EQ(again, first);

  // A fresh draw differs (a 1 in 2^32 chance of a false failure per draw: try a few).
  std::string other;
  bool differs = false;
  for (int i = 0; i < 3 && !differs; ++i) {
    ASSERT_EQ(host::token_create(path, other), 0);
    differs = other != first;
  }
  EXPECT_TRUE(differs);
  EXPECT_EQ(read_file(path), other);

  struct {
    const char* name;
    std::string content;
  } damaged[] = {
      {"upper case", "ABCDEF12"}, {"newline", "abcdef12\n"}, {"short", "abc"}, {"empty", ""}, {"non-hex", "abcdefgh"}};
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content; }
    std::string t;
    ASSERT_EQ(host::token_load_or_create(path, t), 0);
    EXPECT_TRUE(host::token_is_valid(t));
    EXPECT_EQ(read_file(path), t);
  }
  std::string none;
  EXPECT_EQ(host::token_load_or_create(d.path + "/no/such/token.txt", none), -1);
  EXPECT_TRUE(none.empty());
}

TEST_F(ServerConfigTest, TokenValidity) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {{"0123abcd", true},  {"ffffffff", true},  {"0123abc", false}, {"0123abcde", false},
               {"0123ABCD", false}, {"0123abc ", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(host::token_is_valid(c.text), c.valid) << c.text;
}

// A session on an empty data folder of its own.
TEST_F(ServerConfigTest, FirstStartTakesTheDataFolderAsRootAndSaves) {
  TempDir d;
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (d.path + "/data").c_str(), 1), 0);
  ASSERT_EQ(::setenv("HOME", d.path.c_str(), 1), 0);
  QCoreApplication::setApplicationName("tavri-assistant");
  const std::string appdata = d.path + "/data/tavri-assistant";
  host::Session session;
  host::Session* s = &session;
  EXPECT_EQ(s->root(), appdata);
  // The first start makes the library: its data folder with its marker,
  // whose id cfg.txt records.
  const std::string id = s->library_id();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(read_file(appdata + "/cfg.txt"), "{\"root\":\"" + appdata + "\",\"library\":\"" + id + "\"}");
  EXPECT_TRUE(std::filesystem::is_directory(appdata + "/kelpbox_data"));
  EXPECT_EQ(read_file(appdata + "/kelpbox_data/.tavri-library"), "{\"library\":\"" + id + "\"}\n");
  EXPECT_EQ(s->port(), 0);
  EXPECT_FALSE(s->started());
  EXPECT_EQ(s->local_ip(), "");

  // A new root: its data folder is made (a dotted name included) with the
  // same library's marker and cfg.txt is replaced; the old root keeps its
  // folders.
  const std::string root = d.path + "/My.Photos \xE7\x85\xA7";
  ASSERT_TRUE(std::filesystem::create_directory(root));
  std::string why;
  ASSERT_EQ(s->change_root(root, &why), 0) << why;
  EXPECT_EQ(s->root(), root);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/kelpbox_data"));
  EXPECT_EQ(read_file(root + "/kelpbox_data/.tavri-library"), "{\"library\":\"" + id + "\"}\n");
  EXPECT_TRUE(std::filesystem::is_directory(appdata + "/kelpbox_data"));
  EXPECT_EQ(read_file(appdata + "/cfg.txt"), "{\"root\":\"" + root + "\",\"library\":\"" + id + "\"}");
  s->config().set_root(nullptr);
  EXPECT_EQ(s->root(), root);
  // A root that vanished, dotted name and all: the start-up (MakeDataDir, run
  // by Session::start and when cfg.txt is read) makes it and its data folder.
  std::filesystem::remove_all(root);
  host::Config::make_data_folder(root);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/kelpbox_data"));

  // cfg.txt with an extra member: loaded, and the member is gone after a save.
  { std::ofstream(appdata + "/cfg.txt", std::ios::trunc) << R"({"root":"/x/y","old":true})"; }
  take_log();
  base::log::set_rules("tavri.config.debug=true");
  EXPECT_EQ(s->config().load(), 0);
  base::log::set_rules("");
  EXPECT_NE(take_log().find(R"(load config: {"root":"/x/y","old":true})"), std::string::npos);
  EXPECT_EQ(s->root(), "/x/y");
  EXPECT_EQ(s->config().save(), 0);
  EXPECT_EQ(read_file(appdata + "/cfg.txt"), R"({"root":"/x/y"})");

  // A damaged file is refused and leaves the root alone; a missing one logs nothing.
  { std::ofstream(appdata + "/cfg.txt", std::ios::trunc) << R"({"root":7})"; }
  take_log();
  EXPECT_EQ(s->config().load(), -1);
  EXPECT_NE(take_log().find("parse from json fail"), std::string::npos);
  EXPECT_EQ(s->root(), "/x/y");
  std::filesystem::remove(appdata + "/cfg.txt");
  EXPECT_EQ(s->config().load(), -1);
  EXPECT_EQ(take_log(), "");

  s->token().set("0a1b2c3d");
  EXPECT_EQ(s->token().get(), "0a1b2c3d");

  // cfg.txt is saved only when the root changes: a sign-in leaves it as it is.
  const std::string kept = R"({"root":"/x/y","kept":1})";
  { std::ofstream(appdata + "/cfg.txt", std::ios::trunc) << kept; }
  s->events().signed_in("u1");
  s->events().signed_in("u2");
  EXPECT_EQ(read_file(appdata + "/cfg.txt"), kept);
  EXPECT_EQ(s->root(), "/x/y");

  // The second copy: saved beside the root when it changes, and only then.
  ASSERT_EQ(s->config().set_copy("/media/disk", "2M"), 0);
  EXPECT_EQ(read_file(appdata + "/cfg.txt"), R"({"root":"/x/y","copy_to":"/media/disk","copy_bwlimit":"2M"})");
  const std::string same = R"({"root":"/x/y","copy_to":"/media/disk","copy_bwlimit":"2M","kept":1})";
  { std::ofstream(appdata + "/cfg.txt", std::ios::trunc) << same; }
  ASSERT_EQ(s->config().set_copy("/media/disk", "2M"), 0);
  EXPECT_EQ(read_file(appdata + "/cfg.txt"), same);
  ASSERT_EQ(s->config().set_copy("", ""), 0);
  EXPECT_EQ(read_file(appdata + "/cfg.txt"), R"({"root":"/x/y"})");
}
