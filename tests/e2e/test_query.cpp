// "fi", "hasfile", "hasfileabs", "dur", "fsize", "ftime", "diricon" and "mkdir"
// against a real tavri-server over TCP.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"
#include "tests/support/tserver.h"

namespace {

// The digest as the system's md5sum computes it.
std::string md5sum(const std::string& path) {
  // The shell feeds the file to md5sum on standard input, and the first 32 characters of the
  // output are taken as the hex digest. The path stands in single quotes, so spaces are fine but a
  // quote character in it would end the quoting. A failed popen or a short read gives an empty
  // string.
  std::string out;
  if (FILE* p = popen(("md5sum < '" + path + "'").c_str(), "re")) {
    // 33 zeroed bytes: the 32 read leave the last one as the terminator that the assignment to
    // `out` relies on.
    char digest[33] = {};
    if (fread(digest, 1, 32, p) == 32) out = digest;
    pclose(p);
  }
  return out;
}

// The server is built with the fixture but not started: each test calls start() itself, because
// some must first put files on disk or change the working folder.
class QueryE2E : public ::testing::Test {
 protected:
  void SetUp() override {}
  void TearDown() override {
    // A test that skips for lack of ffmpeg may never have started the server, so only a running
    // one is expected to exit with 0.
    if (server_.running()) {
      EXPECT_EQ(server_.Terminate(), 0);
    }
  }
  void start() { ASSERT_TRUE(server_.start()) << server_.Stderr(); }

  std::string raw(const std::string& user, const std::string& access, const std::string& album) {
    return server_.MakeRaw(user, access, album);
  }
  std::string ask(const std::string& cmd, const THeaders& extra) { return tclient_ask(server_, cmd, extra); }

  TServer server_;
};

TEST_F(QueryE2E, FiFsizeAndFtimeOfAnotherUsersFile) {
  start();
  std::string dir = raw("owner1", "private", "Trip");
  std::string content;
  // The i >> 7 part changes every 128 bytes, so the 256-byte cycle of i * 31 does not simply
  // repeat: byte 0 is 0x00, byte 256 is 0x02.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>((i * 31) ^ (i >> 7));
  // The file is made between two clock readings, which bound the ctime the server may report; one
  // second of slack is allowed on either side.
  time_t before = time(nullptr);
  std::string path = make_file(dir, "IMG_1.HEIC", content);
  time_t after = time(nullptr);
  THeaders q = {
      {"user", "asker"}, {"access", "private"}, {"owner", "owner1"}, {"dir", "Trip"}, {"fname", "IMG_1.HEIC"}};
  EXPECT_EQ(ask("fi", q), "md5:" + md5sum(path) + "\r\nflen:200000\r\n\r\n");
  EXPECT_EQ(ask("fsize", q), "fname:IMG_1.HEIC\r\nflen:200000\r\n\r\n");
  std::string got = ask("ftime", q);
  auto h = TClient::ParseHeaders(got);
  // The time itself is not predictable, so the text before "ctime:" is compared exactly and the
  // number only by range.
  EXPECT_EQ(got.substr(0, got.find("ctime:")), "fname:IMG_1.HEIC\r\n");
  long long ctime = std::stoll(h["ctime"]);
  EXPECT_GE(ctime, before - 1);
  EXPECT_LE(ctime, after + 1);
  // "fname" has to stay the last header of q, since back() is what swaps the file asked about.
  q.back().second = "missing.jpg";
  for (const char* cmd : {"fi", "fsize", "ftime", "dur"}) EXPECT_EQ(ask(cmd, q), "") << cmd;
}

TEST_F(QueryE2E, DurOfPhotoScannedVideoAndUpload) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  std::string dir = raw("u1", "public", "V");
  // Made before start(), so that the start-up scan is what finds this video; the wait for the
  // "scan_root cost:" line keeps "dur" from being asked too early.
  ASSERT_FALSE(make_mp4(dir, 3.0, "scanned.mp4").empty());
  make_file(dir, "photo.jpg", std::string(500, 'p'));
  struct stat st;
  ASSERT_EQ(stat((dir + "/scanned.mp4").c_str(), &st), 0);
  start();
  ASSERT_TRUE(server_.WaitForStderr("scan_root cost:", 30000)) << server_.Stderr();
  THeaders q = {{"access", "public"}, {"owner", "u1"}, {"dir", "V"}, {"fname", "scanned.mp4"}};
  EXPECT_EQ(ask("dur", q), "fname:scanned.mp4\r\nduration:3\r\nflen:" + std::to_string(st.st_size) + "\r\n\r\n");
  q.back().second = "photo.jpg";
  // A photo answers with zeros for both values, even though this one holds 500 bytes.
  EXPECT_EQ(ask("dur", q), "fname:photo.jpg\r\nduration:0\r\nflen:0\r\n\r\n");

  // A video uploaded while the server runs.
  std::string tmp_dir = server_.base() + "/fixture";
  // The clip is made outside album V, so it can get there only through the push below.
  make_dirs(tmp_dir);
  std::string clip = read_file(make_mp4(tmp_dir, 2.0, "up.mp4"));
  ASSERT_FALSE(clip.empty());
  TClient c;
  ASSERT_TRUE(c.Connect(server_.port()));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(server_.token(), "u1", "public", "V", "up.mp4", clip.size())));
  ASSERT_TRUE(c.SendRaw(clip));
  // Ending the sending side and waiting for the server to close comes before the stat and "dur"
  // checks, which need the upload to be finished.
  c.ShutdownWrite();
  ASSERT_TRUE(c.WaitClosed());
  ASSERT_EQ(stat((dir + "/up.mp4").c_str(), &st), 0) << "the upload was not stored";
  q.back().second = "up.mp4";
  EXPECT_EQ(ask("dur", q), "fname:up.mp4\r\nduration:2\r\nflen:" + std::to_string(clip.size()) + "\r\n\r\n");
}

TEST_F(QueryE2E, HasfileAndHasfileabs) {
  // "hasfileabs" resolves against the server's working folder, which is its
  // application data folder whatever folder it was started in: files at the
  // same relative paths in the folder it was started in are not found.
  std::string work = server_.base() + "/work";
  make_dirs(work + "/me/private/Trip");
  make_file(work + "/me/private/Trip", "c.jpg", "c");
  make_file(work + "/me/private/Trip", "b.jpg", "b");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  // A child process inherits the working folder, so the change must come before start(). It
  // affects the whole test process and is undone right after; a failed assertion inside start()
  // returns only from that helper, so the way back is still taken.
  ASSERT_EQ(chdir(work.c_str()), 0);
  start();
  ASSERT_EQ(chdir(old), 0);
  const std::string data = server_.app_data();
  make_dirs(data + "/me/private/Trip");
  make_dirs(data + "/own/shared/Trip");
  make_file(data + "/me/private/Trip", "a.jpg", "a");
  make_file(data + "/own/shared/Trip", "b.jpg", "b");

  // Three albums, one of them empty, and x.jpg only in the public one: the request names no album,
  // so a hit shows that the search covers them all.
  raw("u1", "private", "A");
  make_file(raw("u1", "private", "B"), "other.jpg", "o");
  make_file(raw("u1", "public", "P"), "x.jpg", "x");
  EXPECT_EQ(ask("hasfile", {{"user", "u1"}, {"owner", "anyone"}, {"fname", "x.jpg"}}),
            "hasfiler:x.jpg\r\nhas:1\r\n\r\n");
  EXPECT_EQ(ask("hasfile", {{"user", "u1"}, {"owner", "anyone"}, {"fname", "y.jpg"}}),
            "hasfiler:y.jpg\r\nhas:0\r\n\r\n");
  // Without "owner" there is no answer at all, not even has:0.
  EXPECT_EQ(ask("hasfile", {{"user", "u1"}, {"fname", "x.jpg"}}), "");

  // "private" looks under the user's folder (me/private/Trip/a.jpg), "shared" under the owner's
  // (own/shared/Trip/b.jpg). Private b.jpg and c.jpg exist only below the folder the server was
  // started in, so they give has:0. An access of ".." gets no answer.
  const struct {
    THeaders h;
    std::string answer;
  } cases[] = {
      {{{"user", "me"}, {"access", "private"}, {"owner", "own"}, {"dir", "Trip"}, {"fname", "a.jpg"}},
       "hasfileabsr:a.jpg\r\nhas:1\r\n\r\n"},
      {{{"user", "me"}, {"access", "shared"}, {"owner", "own"}, {"dir", "Trip"}, {"fname", "b.jpg"}},
       "hasfileabsr:b.jpg\r\nhas:1\r\n\r\n"},
      {{{"user", "me"}, {"access", "private"}, {"owner", "own"}, {"dir", "Trip"}, {"fname", "b.jpg"}},
       "hasfileabsr:b.jpg\r\nhas:0\r\n\r\n"},
      {{{"user", "me"}, {"access", "private"}, {"owner", "own"}, {"dir", "Trip"}, {"fname", "c.jpg"}},
       "hasfileabsr:c.jpg\r\nhas:0\r\n\r\n"},
      {{{"user", "me"}, {"access", ".."}, {"owner", "own"}, {"dir", "Trip"}, {"fname", "b.jpg"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("hasfileabs", c.h), c.answer) << c.h[1].second;
}

TEST_F(QueryE2E, DiriconEmptyAndMadeOnDemand) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  start();
  make_file(raw("u1", "private", "Meta"), ".DS_Store", "m");
  // .DS_Store is not counted, and a request without "access" is answered for "private".
  EXPECT_EQ(ask("diricon", {{"user", "u1"}, {"dir", "Meta"}}), "diriconr:private\r\ncount:0\r\nlen:0\r\n\r\n");
  std::string dir = raw("u1", "public", "Trip");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) ASSERT_FALSE(make_jpeg(dir, 400, 300, name).empty());
  std::string got = ask("diricon", {{"user", "u1"}, {"access", "public"}, {"dir", "Trip"}});
  auto h = TClient::ParseHeaders(got);
  size_t end = got.find("\r\n\r\n");
  // Has to stop the test here: with npos, end + 4 would wrap round to 3 and cut the answer at a
  // wrong place.
  ASSERT_NE(end, std::string::npos) << got;
  std::string icon = got.substr(end + 4);
  ASSERT_GT(icon.size(), 2u);
  EXPECT_EQ(got.substr(0, end + 4), "diriconr:public\r\ncount:3\r\nlen:" + std::to_string(icon.size()) + "\r\n\r\n");
  // A JPEG stream begins with the bytes FF D8.
  EXPECT_EQ(icon.substr(0, 2), "\xff\xd8");
  // The icon is the thumbnail of one of the album's files, stored in "thumb".
  int found = 0;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    found += read_file(server_.data_dir() + "/u1/public/Trip/thumb/" + name + ".jpg") == icon;
  }
  // Each comparison adds 0 or 1, so two identical thumbnails would also fail this.
  EXPECT_EQ(found, 1);
}

TEST_F(QueryE2E, MkdirOnceAlsoForDottedNames) {
  start();
  THeaders q = {{"user", "u1"}, {"access", "private"}, {"dir", "New"}};
  EXPECT_EQ(ask("mkdir", q), "mkdirr:New\r\ncode:0\r\n\r\n");
  struct stat st;
  EXPECT_EQ(stat((server_.data_dir() + "/u1/private/New/raw").c_str(), &st), 0);
  EXPECT_EQ(stat((server_.data_dir() + "/u1/private/New/thumb").c_str(), &st), 0);
  // Making an album that already exists answers -1 instead of 0.
  EXPECT_EQ(ask("mkdir", q), "mkdirr:New\r\ncode:-1\r\n\r\n");
  // A dot in an album name makes an album, as a push into it does.
  q.back().second = "Trip 2024.05";
  EXPECT_EQ(ask("mkdir", q), "mkdirr:Trip 2024.05\r\ncode:0\r\n\r\n");
  EXPECT_EQ(stat((server_.data_dir() + "/u1/private/Trip 2024.05/raw").c_str(), &st), 0);
  EXPECT_EQ(stat((server_.data_dir() + "/u1/private/Trip 2024.05/thumb").c_str(), &st), 0);
  EXPECT_EQ(ask("mkdir", q), "mkdirr:Trip 2024.05\r\ncode:-1\r\n\r\n");
  // The new album is listed at once.
  std::string got = ask("lsdir", {{"user", "u1"}});
  EXPECT_NE(got.find("New|0|"), std::string::npos) << got;
}

}  // namespace
