// Playing times and video thumbnails in a real tavri-server: times are read
// by its thumbnail helper, never by the server process, which has no demuxer
// loaded; a playlist stored as a video or a picture answers "dur" 0, gets no
// thumbnail ("pull" with thumb=1 answers nothing), and the file it names is
// never opened, whether it was found by the start-up scan or pushed by a
// phone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/media_fixtures.h"
#include "tests/support/open_watch.h"
#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/waits.h"

namespace {

// The shared objects mapped into process `pid` whose path holds `part`.
std::vector<std::string> mapped(pid_t pid, const std::string& part) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(part) != std::string::npos && (found.empty() || found.back() != path)) found.push_back(path);
  }
  return found;
}

// The pid of the child of `parent` named `comm`, or -1.
pid_t child_named(pid_t parent, const std::string& comm) {
  for (const std::string& entry : names_in("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + entry + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces, so read after its ')'.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    char state = 0;
    long ppid = -1;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == comm) return std::atoi(entry.c_str());
  }
  return -1;
}

std::string playlist_naming(const std::string& entry) {
  return "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXTINF:7.2,\n" + entry + "\n#EXT-X-ENDLIST\n";
}

class ServerProbe : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.Terminate(), 0);
    }
  }
  // Pushes `body` as `name` into u1's public album V and waits until it is stored.
  void push(const std::string& name, const std::string& body) {
    TClient c;
    ASSERT_TRUE(c.Connect(server_.port()));
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(server_.token(), "u1", "public", "V", name, body.size())));
    ASSERT_TRUE(c.SendRaw(body));
    c.ShutdownWrite();
    ASSERT_TRUE(c.WaitClosed());
  }
  std::string pull_thumb(const std::string& name) {
    TClient c;
    std::string got;
    EXPECT_TRUE(c.Connect(server_.port()));
    EXPECT_TRUE(c.SendHeaders({{"cmd", "pull"},
                               {"token", server_.token()},
                               {"access", "public"},
                               {"owner", "u1"},
                               {"dir", "V"},
                               {"fname", name},
                               {"thumb", "1"}}));
    EXPECT_TRUE(c.ReadUntilClose(&got));
    return got;
  }
  std::string dur(const std::string& name) {
    return tclient_ask(server_, "dur", {{"access", "public"}, {"owner", "u1"}, {"dir", "V"}, {"fname", name}});
  }
  static std::string dur_answer(const std::string& name, int seconds, long long size) {
    return "fname:" + name + "\r\nduration:" + std::to_string(seconds) + "\r\nflen:" + std::to_string(size) +
           "\r\n\r\n";
  }

  TServer server_;
};

TEST_F(ServerProbe, TheServerHasNoDemuxerAndPlaylistsNameNothingItReads) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  // The outside file sits beside the album root, not below it.
  const std::string outside = server_.base() + "/outside";
  make_dirs(outside);
  std::string served = make_mp4(server_.base(), 7.2, "served.ts");
  ASSERT_FALSE(served.empty());
  OpenWatch secret(outside + "/secret.ts", read_file(served));
  ASSERT_TRUE(secret.ready());

  std::string dir = server_.MakeRaw("u1", "public", "V");
  ASSERT_FALSE(make_mp4(dir, 3.0, "scanned.mp4").empty());
  std::string playlist = playlist_naming("file://" + secret.path());
  ASSERT_FALSE(make_file(dir, "leak.mp4", playlist).empty());
  ASSERT_FALSE(make_file(dir, "list.mov", "ffconcat version 1.0\nfile '" + secret.path() + "'\n").empty());
  struct stat clip;
  ASSERT_EQ(::stat((dir + "/scanned.mp4").c_str(), &clip), 0);

  ASSERT_TRUE(server_.start()) << server_.Stderr();
  ASSERT_TRUE(server_.WaitForStderr("scan_root cost:", 30000)) << server_.Stderr();
  EXPECT_EQ(dur("scanned.mp4"), dur_answer("scanned.mp4", 3, clip.st_size));
  EXPECT_EQ(dur("leak.mp4"), dur_answer("leak.mp4", 0, static_cast<long long>(playlist.size())));
  struct stat list;
  ASSERT_EQ(::stat((dir + "/list.mov").c_str(), &list), 0);
  EXPECT_EQ(dur("list.mov"), dur_answer("list.mov", 0, list.st_size));

  // A playlist a phone pushes is measured when its upload ends.
  TClient c;
  ASSERT_TRUE(c.Connect(server_.port()));
  ASSERT_TRUE(
      c.SendHeaders(tclient_push_headers(server_.token(), "u1", "public", "V", "pushed.m3u8.mp4", playlist.size())));
  ASSERT_TRUE(c.SendRaw(playlist));
  c.ShutdownWrite();
  ASSERT_TRUE(c.WaitClosed());
  ASSERT_TRUE(path_exists(dir + "/pushed.m3u8.mp4")) << "the upload was not stored";
  EXPECT_EQ(dur("pushed.m3u8.mp4"), dur_answer("pushed.m3u8.mp4", 0, static_cast<long long>(playlist.size())));
  EXPECT_FALSE(secret.opened()) << "the file outside the root was opened";

  // Playing times came from the helper; the server itself maps no demuxer.
  EXPECT_EQ(mapped(server_.pid(), "libavformat"), std::vector<std::string>());
  EXPECT_EQ(mapped(server_.pid(), "libavcodec"), std::vector<std::string>());
  pid_t helper = child_named(server_.pid(), "tavri-thumbd");
  ASSERT_GT(helper, 0) << "no thumbnail helper runs beside the server";
  EXPECT_NE(mapped(helper, "libavformat"), std::vector<std::string>()) << "the maps were not read";
}

TEST_F(ServerProbe, APlaylistUnderAnyNameGetsNoThumbnailAndItsFileIsNeverOpened) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const std::string outside = server_.base() + "/outside";
  make_dirs(outside);
  std::string served = make_mp4(server_.base(), 7.2, "served.ts");
  ASSERT_FALSE(served.empty());
  OpenWatch secret(outside + "/secret.ts", read_file(served));
  ASSERT_TRUE(secret.ready());
  const std::string playlist = playlist_naming("file://" + secret.path());
  ASSERT_TRUE(server_.start()) << server_.Stderr();
  const std::string album = server_.data_dir() + "/u1/public/V";

  // A real clip first: its thumbnail is made from the descriptor ffmpeg is
  // handed, and pulled.
  std::string clip = make_mp4(server_.base(), 2.0, "clip.mp4", 320, 240);
  ASSERT_FALSE(clip.empty());
  push("clip.mp4", read_file(clip));
  std::string got = pull_thumb("clip.mp4");
  std::string thumb = read_file(album + "/thumb/clip.mp4.jpg");
  ASSERT_FALSE(thumb.empty()) << server_.Stderr();
  int w = 0, h = 0;
  EXPECT_EQ(read_jpeg_size(album + "/thumb/clip.mp4.jpg", &w, &h), 0);
  EXPECT_EQ(w, 90);
  EXPECT_EQ(h, 68);
  EXPECT_EQ(got, "cmd:push\r\naccess:\r\ndir:\r\nfname:/clip.mp4.jpg\r\nlen:" + std::to_string(thumb.size()) +
                     "\r\n\r\n" + thumb);

  for (const char* name : {"leak.mp4", "leak.m3u8", "leak.jpg"}) {
    SCOPED_TRACE(name);
    push(name, playlist);
    ASSERT_TRUE(path_exists(album + "/raw/" + name)) << "the upload was not stored";
    // The worker's try at its thumbnail ends with the reason in the log.
    const std::string why = std::string("no thumbnail for ") + album + "/raw/" + name + ": ";
    EXPECT_TRUE(wait_for([&] { return server_.Stdout().find(why) != std::string::npos; }, 30)) << server_.Stdout();
    // No playing time ("dur" tells the size of video names only).
    EXPECT_NE(dur(name).find("\r\nduration:0\r\n"), std::string::npos);
    // Asked for again, it fails as a broken file does: nothing is sent.
    EXPECT_EQ(pull_thumb(name), "");
    EXPECT_FALSE(path_exists(album + "/thumb/" + name + ".jpg"));
    EXPECT_FALSE(secret.opened()) << "the file outside the root was opened";
  }
  EXPECT_EQ(names_in(album + "/thumb"), std::vector<std::string>{"clip.mp4.jpg"});
}

}  // namespace
