// "ls", "lsn" and "lsdir" against a real tavri-server over TCP.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"
#include "tests/support/tserver.h"

namespace {

// Sub-folders of `path` in the order the system lists them.
std::vector<std::string> folders_in_order(const std::string& path) {
  // readdir's own order is kept, unsorted, since LsdirFraming builds its expected answer from it.
  // A path that cannot be opened gives an empty list.
  std::vector<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_type == DT_DIR && strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

// The file list's line ("flist PATH: N entries, M measured") is a debug line
// of the listing's category, which a person turns on when asking.
TServerOptions listing_lines_on() {
  TServerOptions o;
  // Qt splits the rules at the semicolon. Without the second rule the wait for "4 entries, 0
  // measured" would run into its time-out.
  o.env.push_back({"QT_LOGGING_RULES", "default.debug=true;tavri.listing.debug=true"});
  return o;
}

// googletest builds a new fixture for each test, so each one starts and stops its own server.
// TearDown runs even when SetUp fails.
class ListE2E : public ::testing::Test {
 protected:
  ListE2E() : server_(listing_lines_on()) {}
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.Stderr(); }
  void TearDown() override { EXPECT_EQ(server_.Terminate(), 0); }

  std::string raw(const std::string& user, const std::string& access, const std::string& album) {
    return server_.MakeRaw(user, access, album);
  }
  std::string ask(const std::string& cmd, const THeaders& extra) { return tclient_ask(server_, cmd, extra); }

  TServer server_;
};

// The first block holds up to seven names and each later one up to six, so 20 names come as 7 + 6
// + 6 + 1. Seven fill one block with no empty block after it, and an album without names gets no
// answer at all.
TEST_F(ListE2E, LsChunkSendsSevenThenSixNames) {
  const struct {
    int entries;
    std::vector<size_t> sizes;
  } cases[] = {{20, {7, 6, 6, 1}}, {7, {7}}, {8, {7, 1}}, {0, {}}};
  for (const auto& c : cases) {
    std::string album = "Chunk" + std::to_string(c.entries);
    std::string dir = raw("u1", "private", album);
    std::vector<std::string> expect;
    for (int i = 0; i < c.entries; ++i) {
      // Four digits each, 2000 to 2019 at most, so the names are made in sorted order and `expect`
      // needs no sort.
      std::string name = "IMG_" + std::to_string(2000 + i) + ".HEIC";
      make_file(dir, name, "h");
      expect.push_back(name);
    }
    // Must be neither listed nor counted: the album with 0 entries still holds this file and is
    // expected to give no block.
    make_file(dir, ".DS_Store", "meta");
    std::string got = ask("ls", {{"user", "u1"}, {"access", "private"}, {"dir", album}, {"chunk", "1"}});
    std::vector<size_t> sizes;
    std::vector<std::string> names;
    size_t pos = 0;
    // Blocks follow each other without a separator: a header up to the blank line, then `len`
    // bytes, then the next header. A wrong `len` in a block before the last puts `pos` off and
    // breaks the next header's comparison.
    while (pos < got.size()) {
      size_t end = got.find("\r\n\r\n", pos);
      ASSERT_NE(end, std::string::npos) << got;
      std::string block = got.substr(pos, end + 4 - pos);
      auto h = TClient::ParseHeaders(block);
      size_t len = std::stoul(h["len"]);
      EXPECT_EQ(block, "HTTP/1.1 200 OK\r\ndir:" + album + "\r\nlen:" + std::to_string(len) + "\r\nchunk:1\r\n\r\n");
      std::stringstream body(got.substr(end + 4, len));
      size_t n = 0;
      for (std::string name; std::getline(body, name); ++n) names.push_back(name);
      sizes.push_back(n);
      pos = end + 4 + len;
    }
    EXPECT_EQ(sizes, c.sizes) << album;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expect);
  }
}

TEST_F(ListE2E, LsWritesTheFileListAndMeasuresOnlyWhatChanged) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  std::string dir = raw("u1", "public", "Trip");
  ASSERT_FALSE(make_mp4(dir, 3.0, "clip.mp4").empty());
  ASSERT_FALSE(make_mp4(dir, 2.0, "short.mov").empty());
  ASSERT_FALSE(make_audio(dir, 4.0, "song.m4a").empty());
  make_file(dir, "b.jpg", std::string(2000, 'j'));
  // The sizes of the generated media are not known beforehand, so they are read from disk. "?"
  // equals no decimal size, so a failed stat fails the comparison.
  auto size_of = [&](const char* name) {
    struct stat st;
    return stat((dir + "/" + name).c_str(), &st) == 0 ? std::to_string(st.st_size) : std::string("?");
  };
  // `owner` names whose album is read, `user` who asks: u2 reads u1's album, and the list file
  // lies under u1.
  THeaders req = {{"user", "u2"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}};
  std::string got = ask("ls", req);
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  std::string body = got.substr(end + 4);
  EXPECT_EQ(got.substr(0, end + 4), "dir:Trip\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n");
  std::string list_path = server_.data_dir() + "/u1/flist/public/Trip.txt";
  EXPECT_EQ(body, read_file(list_path));
  std::vector<std::string> lines;
  std::stringstream in(body);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  // Each line is name, whole seconds, bytes: the 3.0 second clip gives "clip.mp4,3,SIZE", and a
  // picture has 0 seconds.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"b.jpg,0,2000", "clip.mp4,3," + size_of("clip.mp4"),
                                      "short.mov,2," + size_of("short.mov"), "song.m4a,4," + size_of("song.m4a")}));

  // The second listing takes every playing time from the index.
  EXPECT_EQ(ask("ls", req), got);
  EXPECT_TRUE(server_.WaitForStderr("flist " + list_path + ": 4 entries, 0 measured", 10000)) << server_.Stderr();

  // A public album without "owner", and a missing album, get no answer.
  EXPECT_EQ(ask("ls", {{"user", "u1"}, {"access", "public"}, {"dir", "Trip"}}), "");
  EXPECT_EQ(ask("ls", {{"user", "u1"}, {"access", "private"}, {"dir", "Trip"}}), "");
}

TEST_F(ListE2E, LsnCountsWithoutDsStore) {
  std::string dir = raw("u1", "private", "Trip");
  make_file(dir, "a.jpg", "a");
  make_file(dir, "b.jpg", "b");
  make_file(dir, ".DS_Store", "m");
  // Three files, but a count of 2. A missing album gets an empty answer, not a count of 0.
  EXPECT_EQ(ask("lsn", {{"user", "u1"}, {"access", "private"}, {"dir", "Trip"}}), "dir:Trip\r\ncount:2\r\n\r\n");
  EXPECT_EQ(ask("lsn", {{"user", "u1"}, {"access", "private"}, {"dir", "None"}}), "");
}

TEST_F(ListE2E, LsdirFraming) {
  make_file(raw("u1", "private", "A"), "IMG_0001.HEIC", "h");
  raw("u1", "private", "B");
  std::string summary;
  // Albums are joined by commas as name|count|file in the order the system lists the folders, so
  // both must exist before that order is read. With A first, the text after "u1:" is
  // "A|1|IMG_0001.HEIC,B|0|" and len is 26, the leading newline included.
  for (const std::string& album : folders_in_order(server_.data_dir() + "/u1/private")) {
    summary += (summary.empty() ? "" : ",") + std::string(album == "A" ? "A|1|IMG_0001.HEIC" : "B|0|");
  }
  std::string body = "\nu1:" + summary;
  EXPECT_EQ(ask("lsdir", {{"user", "u1"}}), "lsdirr:private\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" + body);

  // "thumb" is skipped, but an album after it still gets its comma.
  raw("u1", "public", "thumb");
  make_file(raw("u1", "public", "X"), "x.jpg", "x");
  std::vector<std::string> order = folders_in_order(server_.data_dir() + "/u1/public");
  // With thumb listed first, X keeps the comma before it; with X first, nothing follows it.
  body = std::string("\nu1:") + (order[0] == "thumb" ? ",X|1|x.jpg" : "X|1|x.jpg");
  EXPECT_EQ(ask("lsdir", {{"user", "u1"}, {"access", "public"}}),
            "lsdirr:public\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(ListE2E, LsdirDownOverEveryUserInByteOrder) {
  // Capitals sort before small letters in byte order, so Amy comes first, though the users are
  // made in another order. Amy's private album must not show in the public listing.
  for (const char* user : {"zed", "Amy", "u1", "bob"}) make_file(raw(user, "public", "P"), "p.jpg", "p");
  raw("Amy", "private", "Hidden");
  std::string body = "\nAmy:P|1|p.jpg\nbob:P|1|p.jpg\nu1:P|1|p.jpg\nzed:P|1|p.jpg";
  EXPECT_EQ(ask("lsdir", {{"user", "u1"}, {"access", "public"}, {"down", "1"}}),
            "lsdirr:public\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" + body);
  body = "\nu1:P|1|p.jpg";
  EXPECT_EQ(ask("lsdir", {{"user", "u1"}, {"access", "public"}}),
            "lsdirr:public\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace
