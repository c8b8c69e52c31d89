// Names with a control character, which could forge a line of an answer or
// of the log, are refused by a real tavri-server, and the listings of what it
// accepted stay well-formed: the file list of "ls", the album summaries of
// "lsdir" with "down", and the header lines of a GET.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"

namespace {

// Every path below `dir`, so that a refused request is seen to create nothing.
std::set<std::string> tree_of(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(it->path().string());
  }
  return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(sep, pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) return out;
    pos = end + 1;
  }
}

class ForgedNamesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
    ASSERT_TRUE(server_.start()) << server_.Stderr();
  }

  // One upload on its own connection; what the server sent before closing
  // (an upload is never answered) and whether it closed.
  bool push(const std::string& user, const std::string& album, const std::string& name, std::string* got) {
    TClient c(10000);
    if (!c.Connect(server_.port())) return false;
    if (!c.SendHeaders(tclient_push_headers(server_.token(), user, "public", album, name, 4)) || !c.SendRaw("DATA")) {
      return false;
    }
    c.ShutdownWrite();
    return c.ReadUntilClose(got);
  }

  TServer server_;
};

TEST_F(ForgedNamesE2E, RefusedNamesCreateNothingAndListingsStayWellFormed) {
  struct Case {
    const char* what;
    std::string user, album, name;
  } refused[] = {
      {"file name with a forged ls line", "u1", "Trip", "a.jpg,0,1\nFAKE_ENTRY.jpg"},
      {"file name with a tab", "u1", "Trip", "a\tb.jpg"},
      {"file name with an escape", "u1", "Trip", "a\x1b[2J.jpg"},
      {"file name with DEL", "u1", "Trip", "a\x7f.jpg"},
      {"album with a forged lsdir line", "u1", "x|999|evil.jpg\nalice:forged", "a.jpg"},
      {"user with a control byte", "bob\x01", "Trip", "a.jpg"},
  };
  struct Good {
    std::string user, album, name;
  } accepted[] = {
      {"u1", "Trip 2024.05", "IMG 1.2 (copy).jpg"},
      {"u1", "Trip 2024.05", "F\xc3\xaate \xf0\x9f\x98\x80.heic"},
      {"J\xc3\xb6rg", "\xe5\xae\xb6 Family", "a b.jpg"},
  };
  for (const Good& g : accepted) {
    std::string got;
    ASSERT_TRUE(push(g.user, g.album, g.name, &got));
    std::string path = server_.data_dir() + "/" + g.user + "/public/" + g.album + "/raw/" + g.name;
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  }
  // The thumbnail worker makes thumb/ folders and hidden temporaries for the
  // accepted files in the background: the tree is the baseline once it has
  // held still for a second.
  std::set<std::string> before = tree_of(server_.data_dir());
  auto still_since = std::chrono::steady_clock::now();
  auto give_up = still_since + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() - still_since < std::chrono::seconds(1) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::set<std::string> now = tree_of(server_.data_dir());
    if (now != before) {
      before = now;
      still_since = std::chrono::steady_clock::now();
    }
  }
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::string got;
    EXPECT_TRUE(push(c.user, c.album, c.name, &got));
    EXPECT_EQ(got, "");
    EXPECT_EQ(tree_of(server_.data_dir()), before);
  }
  // mkdir refuses an album name with a control character too.
  std::string got = tclient_ask(server_, "mkdir", {{"user", "u1"}, {"access", "public"}, {"dir", "a\x1b[2Jb"}});
  EXPECT_EQ(got, "");

  // lsdir with "down": one line per user, "user:" and albums separated by
  // ",", each exactly name|count|first file.
  got = tclient_ask(server_, "lsdir", {{"user", "u1"}, {"access", "public"}, {"down", "1"}});
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << got;
  std::vector<std::string> lines = split(got.substr(body + 4), '\n');
  ASSERT_EQ(lines.size(), 3u) << got;
  EXPECT_EQ(lines[0], "");
  std::set<std::string> users;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> user_albums = split(lines[i], ':');
    ASSERT_EQ(user_albums.size(), 2u) << lines[i];
    users.insert(user_albums[0]);
    for (const std::string& album : split(user_albums[1], ',')) {
      std::vector<std::string> fields = split(album, '|');
      ASSERT_EQ(fields.size(), 3u) << album;
      EXPECT_EQ(fields[1], user_albums[0] == "u1" ? "2" : "1") << album;
    }
  }
  EXPECT_EQ(users, (std::set<std::string>{"u1", "J\xc3\xb6rg"}));

  // ls: one line per file, exactly name,duration,size.
  got = tclient_ask(server_, "ls", {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip 2024.05"}});
  body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << got;
  std::vector<std::string> files = split(got.substr(body + 4), '\n');
  ASSERT_EQ(files.size(), 3u) << got;
  EXPECT_EQ(files.back(), "");
  for (size_t i = 0; i + 1 < files.size(); ++i) EXPECT_EQ(split(files[i], ',').size(), 3u) << files[i];
}

// GET parts are checked after percent-decoding: an encoded line end is
// refused, and an encoded NUL no longer cuts the path to another file.
TEST_F(ForgedNamesE2E, GetWithEncodedControlBytesIsNotFound) {
  std::string got;
  ASSERT_TRUE(push("u1", "Trip", "x.jpg", &got));
  ASSERT_EQ(tclient_ask(server_, "lsdir", {{"user", "u1"}}).substr(0, 6), "lsdirr");  // trusts 127.0.0.1 for GET
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/u1/public/Trip/x.jpg", "HTTP/1.1 200 OK"},
      {"/u1/public/Trip/x.jpg%00.png", "HTTP/1.1 404 Not Found"},
      {"/u1/public/Trip/a%0ab", "HTTP/1.1 404 Not Found"},
      {"/u1/public/Trip/x.jpg%0d%0aX-Forged", "HTTP/1.1 404 Not Found"},
      {"/u1/pub%0alic/Trip/x.jpg", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TClient t(10000);
    ASSERT_TRUE(t.Connect(server_.port()));
    ASSERT_TRUE(t.SendRaw(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string all;
    EXPECT_TRUE(t.ReadUntilClose(&all));
    EXPECT_EQ(all.substr(0, std::string(c.want).size()), c.want) << all;
    EXPECT_EQ(all.find("fname:/a\n"), std::string::npos);
  }
}

}  // namespace
