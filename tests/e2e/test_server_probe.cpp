// Playing times in a real tavri-server: read by its thumbnail helper, never
// by the server process, which has no demuxer loaded; a playlist stored as a
// video answers "dur" 0, and the file it names is never opened, whether it
// was found by the start-up scan or pushed by a phone.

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

}  // namespace
