// Uploads to a real tavri-server over TCP: stored bytes and times, pipelined
// uploads on one connection, many connections at once, a server killed in the
// middle of an upload, the playing time of a video and the thumbnail of a photo.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "tests/support/digest_text.h"
#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

using namespace tavri;
using tavri::test::md5_hex;

namespace {

// Pushes files to a real server over TCP and then judges the result on disk, because the tests
// read no reply to an upload. The usual path is to start a TServer, send headers from
// tclient_push_headers followed by the body, wait until the file at raw_path has its full size,
// and only then compare bytes, times or mode. The crash tests also watch upload_temps, which shows
// whether an unfinished upload is still lying in the album. The last two tests check what the
// server derives from a stored file: a playing time asked for over the wire, and a thumbnail.
std::string raw_path(const TServer& s, const std::string& user, const std::string& access, const std::string& album,
                     const std::string& name) {
  return s.data_dir() + "/" + user + "/" + access + "/" + album + "/raw/" + name;
}

// True means only that both sends worked, not that the file is stored, so callers wait for it
// separately. Access is fixed to "private". Token and user may be empty for later files on a
// connection that has already signed in.
bool upload(TClient& c, const std::string& token, const std::string& user, const std::string& album,
            const std::string& name, const std::string& body) {
  return c.SendHeaders(tclient_push_headers(token, user, "private", album, name, body.size())) && c.SendRaw(body);
}

// Width of a baseline or progressive JPEG from its SOF marker; -1 otherwise.
int jpeg_width(const std::string& data) {
  if (data.size() < 4 || static_cast<unsigned char>(data[0]) != 0xFF || static_cast<unsigned char>(data[1]) != 0xD8) {
    return -1;
  }
  size_t i = 2;
  // The highest index read below is i + 8, which this bound keeps inside the data, so a cut file
  // ends in -1.
  while (i + 9 < data.size()) {
    if (static_cast<unsigned char>(data[i]) != 0xFF) return -1;
    unsigned char m = static_cast<unsigned char>(data[i + 1]);
    size_t len = (static_cast<unsigned char>(data[i + 2]) << 8) | static_cast<unsigned char>(data[i + 3]);
    // C4, C8 and CC lie in the same range but do not start a frame, so they are stepped over like
    // other segments.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      // After the marker come the length (2 bytes), the precision (1) and the height (2), which
      // puts the width at i + 7, high byte first. Bytes 00 5A give 90.
      return (static_cast<unsigned char>(data[i + 7]) << 8) | static_cast<unsigned char>(data[i + 8]);
    }
    // The stored length counts its own two bytes but not the marker's. A segment FF E0 00 10 at 2
    // has length 16, so the next one starts at 20.
    i += 2 + len;
  }
  return -1;
}

// `args` goes to the shell unquoted so that it splits into options, while `out` is put in single
// quotes and must not contain one. A missing ffmpeg gives false, as a failed run does.
bool make_media(const std::string& args, const std::string& out) {
  std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + out + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(ServerUpload, StoresBytesAndTimesExactly) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  // Access times a little in the past and after the modification time: with
  // relatime, the thumbnail worker reading the file then leaves them alone.
  const long long now = static_cast<long long>(::time(nullptr));
  // tma and tmm are sent as text; the numbers are what stat must show. The part after the dot
  // counts microseconds and is not a decimal fraction: ".250000" becomes 250000000 ns, but ".5"
  // becomes 5 microseconds, or 5000 ns. No dot means 0 ns.
  struct {
    const char* name;
    size_t size;
    std::string tma, tmm;
    long long atime_s, atime_ns, mtime_s, mtime_ns;
  } cases[] = {
      {"a.jpg", 123457, std::to_string(now - 100) + ".250000", "1500000000.123456", now - 100, 250000000, 1500000000,
       123456000},
      {"empty.png", 0, std::to_string(now - 50), "1690000000", now - 50, 0, 1690000000, 0},
      {"big.bin", 10 * 1000 * 1000 + 7, std::to_string(now - 10) + ".5", "1400000001.000001", now - 10, 5000,
       1400000001, 1000},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = random_bytes(c.size, seed++);
    TClient cl;
    ASSERT_TRUE(cl.Connect(s.port()));
    ASSERT_TRUE(
        cl.SendHeaders(tclient_push_headers(s.token(), "u1", "private", "trip", c.name, body.size(), c.tma, c.tmm)));
    // Odd-sized pieces, so the body never lines up with the server's buffer.
    for (size_t at = 0; at < body.size(); at += 4093) {
      // The last piece is shorter: 123457 bytes make 30 pieces of 4093 and one of 667. An empty
      // body sends nothing here, so the headers alone must create the file.
      ASSERT_TRUE(cl.SendRaw(body.data() + at, std::min<size_t>(4093, body.size() - at)));
    }
    std::string path = raw_path(s, "u1", "private", "trip", c.name);
    ASSERT_TRUE(wait_file(path, static_cast<long long>(body.size()), 30000));
    cl.Close();
    struct stat st;
    // The times are read before the contents, because reading the file can itself move its access
    // time.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, c.atime_s);
    EXPECT_EQ(st.st_atim.tv_nsec, c.atime_ns);
    EXPECT_EQ(st.st_mtim.tv_sec, c.mtime_s);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.mtime_ns);
    EXPECT_EQ(tserver_read_file(path), body);
  }
  // Once all three files are stored, no temporary may remain in the data folder.
  EXPECT_TRUE(upload_temps(s.data_dir(), true).empty());
}

// A stored file is readable as any file the person makes under their umask,
// not left with its temporary's private mode.
TEST(ServerUpload, StoredFileGetsTheModeOfTheServersUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);  // the server inherits it
    TServer s;
    // The result is kept instead of asserted at once, so the test's own umask is restored before a
    // failure can leave the function.
    const bool started = s.start();
    ::umask(before);
    ASSERT_TRUE(started) << s.Stderr();
    const std::string body = random_bytes(5000, 7);
    TClient cl;
    ASSERT_TRUE(cl.Connect(s.port()));
    ASSERT_TRUE(cl.SendHeaders(tclient_push_headers(s.token(), "u1", "public", "trip", "m.jpg", body.size())));
    ASSERT_TRUE(cl.SendRaw(body));
    const std::string path = raw_path(s, "u1", "public", "trip", "m.jpg");
    ASSERT_TRUE(wait_file(path, static_cast<long long>(body.size()), 30000));
    cl.Close();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A mask of 022 gives 0644, 077 gives 0600 and 002 gives 0664.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  }
}

TEST(ServerUpload, ManyFilesOnOneConnectionWithHeadersInTheSameSend) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  std::vector<std::string> bodies;
  std::string stream;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 0 to about 9000 bytes. File 0 is empty, so the second header follows the
    // first directly; file 10 has 9970 % 9000 + 1 = 971 bytes.
    bodies.push_back(random_bytes(static_cast<size_t>(i * 997 % 9000 + (i % 3 == 0 ? 0 : 1)), 100 + i));
    // Only the first request carries the token and the user.
    stream += TClient::BuildHeaders(tclient_push_headers(i == 0 ? s.token() : "", i == 0 ? "u2" : "", "public", "album",
                                                         "f" + std::to_string(i) + ".dat", bodies.back().size()));
    stream += bodies.back();
  }
  TClient c;
  ASSERT_TRUE(c.Connect(s.port()));
  // Pieces of 1500 bytes: each send mixes the end of a body with the next header.
  for (size_t at = 0; at < stream.size(); at += 1500) {
    ASSERT_TRUE(c.SendRaw(stream.data() + at, std::min<size_t>(1500, stream.size() - at)));
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    std::string path = raw_path(s, "u2", "public", "album", "f" + std::to_string(i) + ".dat");
    ASSERT_TRUE(wait_file(path, static_cast<long long>(bodies[i].size()), 30000)) << path;
    EXPECT_EQ(tserver_read_file(path), bodies[i]) << path;
  }
}

TEST(ServerUpload, ThirtyTwoConnectionsAtOnce) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string token = s.token();
  constexpr int kConns = 32;
  constexpr int kFiles = 3;
  // All bodies are made before the threads start, and the threads only read them, so they need no
  // lock.
  std::vector<std::vector<std::string>> bodies(kConns);
  for (int i = 0; i < kConns; ++i) {
    for (int f = 0; f < kFiles; ++f) {
      bodies[i].push_back(random_bytes(static_cast<size_t>(50000 + (i * 7919 + f * 104729) % 700000), i * 10 + f));
    }
  }
  std::atomic<int> failures{0};
  std::mutex why_lock;
  std::string why;
  // An ASSERT inside a thread would only leave that thread's function, so failures are gathered
  // here and checked after the join. The mutex guards the text, which several threads may extend.
  auto fail = [&](int i, const std::string& what) {
    ++failures;
    std::lock_guard<std::mutex> g(why_lock);
    why += "connection " + std::to_string(i) + ": " + what + " (errno " + std::strerror(errno) + ")\n";
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kConns; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    threads.emplace_back([&, i] {
      TClient c(60000);
      if (!c.Connect(s.port())) {
        fail(i, "connect");
        return;
      }
      for (int f = 0; f < kFiles; ++f) {
        // The 32 connections share four users, eight to each, but every connection has its own
        // album, so no two write the same path.
        if (!upload(c, f == 0 ? token : "", f == 0 ? "u" + std::to_string(i % 4) : "", "c" + std::to_string(i),
                    "f" + std::to_string(f) + ".bin", bodies[i][f])) {
          fail(i, "upload of file " + std::to_string(f) + (c.timed_out() ? " timed out" : " failed"));
          return;
        }
      }
      // Stay connected until the last file is stored.
      std::string last = raw_path(s, "u" + std::to_string(i % 4), "private", "c" + std::to_string(i),
                                  "f" + std::to_string(kFiles - 1) + ".bin");
      // Only the last file is waited for. The check after the join reads all three at once, so it
      // relies on the files of one connection being stored in order.
      if (!wait_file(last, static_cast<long long>(bodies[i][kFiles - 1].size()), 60000)) fail(i, "not stored");
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0) << why << s.Stdout();
  for (int i = 0; i < kConns; ++i) {
    for (int f = 0; f < kFiles; ++f) {
      std::string path = raw_path(s, "u" + std::to_string(i % 4), "private", "c" + std::to_string(i),
                                  "f" + std::to_string(f) + ".bin");
      // Room for 32 hex digits and the terminating null.
      char md5[33];
      ASSERT_EQ(base::fs::file_md5(path.c_str(), md5), 0) << path;
      EXPECT_EQ(std::string(md5), md5_hex(bodies[i][f].data(), bodies[i][f].size())) << path;
    }
  }
}

TEST(ServerUpload, KilledServerLeavesNothingPartialAndNextStartCleansUp) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string older = random_bytes(300000, 7);
  const std::string newer = random_bytes(2000000, 8);
  const std::string kept = raw_path(s, "u1", "private", "a", "kept.jpg");
  const std::string fresh = raw_path(s, "u1", "private", "a", "fresh.jpg");
  const std::string album = s.data_dir() + "/u1/private/a";
  {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    ASSERT_TRUE(upload(c, s.token(), "u1", "a", "kept.jpg", older));
    ASSERT_TRUE(wait_file(kept, static_cast<long long>(older.size()), 30000));
  }
  struct {
    const char* name;
    std::string path;
  } cases[] = {{"replacing a stored file", kept}, {"a new file", fresh}};
  // Both cases use the same server object, and each ends with a restart, so the second begins on a
  // running server and a cleaned album.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    std::string name = std::filesystem::path(cs.path).filename().string();
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(s.token(), "u1", "private", "a", name, newer.size())));
    // Half of the announced 2000000 bytes is sent, so the upload cannot finish and the server is
    // left waiting for the rest.
    ASSERT_TRUE(c.SendRaw(newer.data(), newer.size() / 2));
    // Wait until the server is writing the body.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (upload_temps(album, true).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(upload_temps(album, true).empty()) << "no temporary file while the upload runs";
    // The signal shows up as a shell-style status: 128 + 9 = 137.
    EXPECT_EQ(s.Kill(), 128 + SIGKILL);
    EXPECT_EQ(tserver_read_file(kept), older) << "the older complete file was touched";
    struct stat st;
    EXPECT_NE(::stat(fresh.c_str(), &st), 0) << "a half file under the final name";
    // The temporary must outlive the kill, or the clean-up check after the restart would prove
    // nothing.
    EXPECT_FALSE(upload_temps(album, true).empty()) << "SIGKILL cannot clean up; the next start must";

    ASSERT_TRUE(s.start()) << s.Stderr();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The clean-up may still be going on when start returns, so its result is polled for instead
    // of checked once.
    while (!upload_temps(album, true).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(upload_temps(album, true).empty()) << "the start-up scan left the temporary file";
    EXPECT_EQ(tserver_read_file(kept), older);
  }
}

// A crash between setting the phone's times on the temporary file and the
// rename leaves a temporary whose modification time may lie years ahead; the
// next start still recognises it as left by an earlier process.
TEST(ServerUpload, StartRemovesATemporaryWithFuturePhoneTimes) {
  TServer s;
  const std::string album = s.data_dir() + "/u1/private/a";
  // No server has run yet, so the album is built by hand as an earlier process would have left it.
  std::filesystem::create_directories(album + "/raw");
  const std::string temp = album + "/.upload-Fut123";
  {
    std::ofstream out(temp, std::ios::binary);
    out << "a whole body whose rename never happened";
  }
  const struct timespec year_2200[2] = {{7258118400, 0}, {7258118400, 0}};
  // This follows the closing of the stream, since a later write would reset the modification time.
  // It sets access and modification time to the year 2200, but the change time cannot be chosen
  // and becomes the present moment, which still shows the file's real age.
  ASSERT_EQ(utimensat(AT_FDCWD, temp.c_str(), year_2200, 0), 0);
  // The change time must predate the server process.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ASSERT_TRUE(s.start()) << s.Stderr();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!upload_temps(album, true).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(upload_temps(album, true).empty()) << s.Stdout();
}

TEST(ServerUpload, VideoUploadedAfterStartHasItsDuration) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string src = s.base() + "/tmp/clip.mp4";
  ASSERT_TRUE(make_media("-f lavfi -i testsrc=duration=3:size=160x120:rate=25 -c:v mpeg4", src));
  const std::string body = tserver_read_file(src);
  ASSERT_FALSE(body.empty());
  {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    ASSERT_TRUE(upload(c, s.token(), "u1", "v", "clip.mp4", body));
    ASSERT_TRUE(wait_file(raw_path(s, "u1", "private", "v", "clip.mp4"), static_cast<long long>(body.size()), 30000));
  }
  // The index record is written right after the rename; ask until it shows.
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Every question needs a new connection, because the answer is read until the server closes it.
  do {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    ASSERT_TRUE(c.SendHeaders({{"cmd", "dur"},
                               {"token", s.token()},
                               {"user", "u1"},
                               {"access", "private"},
                               {"owner", "u1"},
                               {"dir", "v"},
                               {"fname", "clip.mp4"}}));
    c.ReadUntilClose(&answer);
    ASSERT_FALSE(answer.empty()) << "no answer to \"dur\"";
    // If the duration never shows, the loop ends at its deadline and the last answer fails the
    // full comparison below, which prints it.
    if (answer.find("duration:3\r\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  // The whole reply is compared, so the field order and the length, which must equal the uploaded
  // size, are checked along with the duration.
  EXPECT_EQ(answer, "fname:clip.mp4\r\nduration:3\r\nflen:" + std::to_string(body.size()) + "\r\n\r\n");
}

TEST(ServerUpload, PhotoGetsItsThumbnail) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string src = s.base() + "/tmp/photo.jpg";
  ASSERT_TRUE(make_media("-f lavfi -i testsrc=size=640x480 -frames:v 1", src));
  const std::string body = tserver_read_file(src);
  TClient c;
  ASSERT_TRUE(c.Connect(s.port()));
  ASSERT_TRUE(upload(c, s.token(), "u1", "pics", "photo.jpg", body));
  // The thumbnail's name is the full file name with ".jpg" added, hence the double ending.
  const std::string thumb = s.data_dir() + "/u1/private/pics/thumb/photo.jpg.jpg";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st;
  while (::stat(thumb.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop also ends at its deadline, so the file is looked up once more to tell success from a
  // timeout.
  ASSERT_EQ(::stat(thumb.c_str(), &st), 0) << s.Stderr() << s.Stdout();
  // The source is 640 pixels wide, so a width of 90 shows that the picture was scaled and not just
  // copied.
  EXPECT_EQ(jpeg_width(tserver_read_file(thumb)), 90);
}
