// The upload request through the real request loop over a socketpair, into a
// temporary data folder.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded_copy.h"
#include "base/fs.h"
#include "protocol/command_table.h"
#include "protocol/commands.h"
#include "protocol/connection.h"
#include "store/album_index.h"
#include "tests/support/loop_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/upload_fixtures.h"

using namespace tavri;

// posix_spawn needs the environment passed explicitly, and POSIX leaves this declaration to the
// program.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Conn gives this to the server side and Push::block sends it, so the two match unless a test
// leaves the token line out.
constexpr char kToken[] = "5eed1234";

// One connection served by the request loop against the data folder `data`.
class Conn : public LoopPeer {
 public:
  // The lambda holds `data` by reference, so the string must still exist when the context is set
  // up. The tests pass the fixture's data_, which outlives their connections.
  Conn(TestServer& server, const std::string& data)
      : LoopPeer(server.context, [&data](proto::Connection* ctx) { upload_context(ctx, kToken, data); }) {}

  // Waits (bounded) for the server to end the connection by itself; appends
  // what it sent to *sent and says whether it closed.
  bool server_closed(std::string* sent = nullptr) {
    bool closed = false;
    std::string got = read_to_close(&closed);
    if (sent != nullptr) sent->append(got);
    return closed;
  }
};

// Builds the bytes of one upload request. Fields are written out unchecked, so a test can also
// form requests the server must refuse. On a connection that already sent them, token and
// send_user may be false, since both carry over to later uploads.
struct Push {
  std::string user = "ann";
  std::string access = "private";
  std::string dir = "Trip";
  std::string fname = "a.bin";
  std::string len;  // empty: the body's length
  // Access time, with tmm below as the modification time: seconds, then optionally a dot and a
  // count of microseconds. An empty string leaves the line out.
  std::string tma;
  std::string tmm;
  bool token = true;
  bool send_user = true;
  std::string body;

  std::string block() const {
    std::string b = "cmd:push\r\n";
    if (token) b += std::string("token:") + kToken + "\r\n";
    if (send_user) b += "user:" + user + "\r\n";
    b += "access:" + access + "\r\ndir:" + dir + "\r\nfname:" + fname + "\r\n";
    // An explicit len may differ from the size of the body, which lets a test announce more than
    // it sends or send text that is not a number.
    b += "len:" + (len.empty() ? std::to_string(body.size()) : len) + "\r\n";
    if (!tma.empty()) b += "tma:" + tma + "\r\n";
    if (!tmm.empty()) b += "tmm:" + tmm + "\r\n";
    // The empty line at the end closes the block; the body's first byte follows directly.
    return b + "ver:1\r\ndev:test\r\n\r\n";
  }
  std::string wire() const { return block() + body; }
};

bool have_ffmpeg() { return access("/usr/bin/ffmpeg", X_OK) == 0; }

// Makes a test pattern of 32x32 pixels at 10 frames a second with the given length. The arguments
// go to ffmpeg without a shell, so the path needs no quoting.
bool make_video(const std::string& path, const char* seconds) {
  std::string src = std::string("testsrc=duration=") + seconds + ":size=32x32:rate=10";
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v",       "error",   "-y",   "-f",    "lavfi",
                                   "-i",     src,        "-pix_fmt", "yuv420p", "-c:v", "mpeg4", path};
  std::vector<char*> argv;
  // The pointers refer into args, so args must not change between here and the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/bin/ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // True only if ffmpeg ended normally with status 0; being killed by a signal counts as a
  // failure.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ProtoUpload : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    // Only named here, not created: several tests check whether the server creates it.
    data_ = tmp_.path + "/kelpbox_data";
    // Takes away events an earlier test may have left, so that the counts below belong to this
    // test alone.
    upload_take_finished();
  }
  std::string album(const std::string& user, const char* access, const std::string& dir) const {
    return data_ + "/" + user + "/" + access + "/" + dir;
  }

  TempDir tmp_;
  std::string data_;
  TestServer server_;
};

TEST_F(ProtoUpload, StoresTheBodyByteExactWithThePhonesTimes) {
  Push p;
  p.fname = "IMG 0001.HEIC";
  p.body = body_pattern(5000, 1);
  p.tma = "1600000000.123456";
  p.tmm = "1500000000.654321";
  {
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(p.wire()));
    EXPECT_EQ(c.finish(), "") << "an upload has no answer";
  }
  const std::string path = album("ann", "private", "Trip") + "/raw/IMG 0001.HEIC";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  // The digits after the dot are microseconds: 123456 of them are 123456000 nanoseconds.
  EXPECT_EQ(st.st_atim.tv_nsec, 123456000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 654321000);
  EXPECT_TRUE(read_file(path) == p.body) << "content differs";
  EXPECT_TRUE(upload_temps(album("ann", "private", "Trip")).empty());

  auto events = upload_take_finished();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(std::string("ann"), path));

  store::FileRecord* rec = index_record(server_.index, "ann", "private", "Trip", "IMG 0001.HEIC");
  ASSERT_NE(rec, nullptr);
  // The record is shared with the index, so its fields are read under its own lock.
  std::lock_guard<std::mutex> g(rec->lock);
  EXPECT_EQ(rec->location, path);
  EXPECT_EQ(rec->size, 5000u);
  EXPECT_EQ(rec->duration, 0);
  // 1500000000 seconds times 1000000000, plus 654321 microseconds as 654321000 nanoseconds.
  EXPECT_EQ(rec->mtime_ns, 1500000000654321000LL);
}

TEST_F(ProtoUpload, TimesStartAsTheArrivalTimeAndCarryOverOnTheConnection) {
  struct Step {
    const char* fname;
    const char* tma;
    const char* tmm;
    timespec atime;
    timespec mtime;
  };
  // {-1, 0}: the time the file arrived (no time given yet on the connection).
  const std::vector<Step> steps = {
      {"none.bin", "", "", {-1, 0}, {-1, 0}},
      {"both.bin", "100.250000", "200.5", {100, 250000000}, {200, 5000}},
      {"secs.bin", "300", "", {300, 250000000}, {200, 5000}},
      {"dot.bin", "400.", "", {400, 250000000}, {200, 5000}},
  };
  const time_t sent = time(nullptr);
  {
    Conn c(server_, data_);
    bool first = true;
    for (const Step& s : steps) {
      Push p;
      p.fname = s.fname;
      p.tma = s.tma;
      p.tmm = s.tmm;
      // Only the first request names the token and the user; the later ones depend on the
      // connection remembering them.
      p.token = p.send_user = first;
      p.body = "x";
      first = false;
      ASSERT_TRUE(c.send(p.wire()));
    }
  }
  for (const Step& s : steps) {
    SCOPED_TRACE(s.fname);
    struct stat st {};
    ASSERT_EQ(stat((album("ann", "private", "Trip") + "/raw/" + s.fname).c_str(), &st), 0);
    if (s.atime.tv_sec == -1) {
      // One second of slack on either side covers rounding between the test's clock and the file's
      // time.
      EXPECT_GE(st.st_atim.tv_sec, sent - 1);
      EXPECT_LE(st.st_atim.tv_sec, time(nullptr) + 1);
    } else {
      EXPECT_EQ(st.st_atim.tv_sec, s.atime.tv_sec);
      EXPECT_EQ(st.st_atim.tv_nsec, s.atime.tv_nsec);
    }
    if (s.mtime.tv_sec == -1) {
      EXPECT_GE(st.st_mtim.tv_sec, sent - 1);
      EXPECT_LE(st.st_mtim.tv_sec, time(nullptr) + 1);
    } else {
      EXPECT_EQ(st.st_mtim.tv_sec, s.mtime.tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, s.mtime.tv_nsec);
    }
  }
  EXPECT_EQ(upload_take_finished().size(), steps.size());
}

TEST_F(ProtoUpload, TimesTheSystemCannotTakeLeaveTheFilesOwn) {
  Push p;
  // 1000000 microseconds is one more than a fraction may hold and gives 1000000000 nanoseconds,
  // just past the limit of 999999999. Both times are then left alone, even though tmm is valid.
  p.tma = "500.1000000";
  p.tmm = "600.1";
  p.body = "abc";
  {
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(p.wire()));
  }
  struct stat st {};
  ASSERT_EQ(stat((album("ann", "private", "Trip") + "/raw/a.bin").c_str(), &st), 0);
  EXPECT_NE(st.st_atim.tv_sec, 500);
  EXPECT_NE(st.st_mtim.tv_sec, 600);
  EXPECT_EQ(upload_take_finished().size(), 1u);
}

TEST_F(ProtoUpload, BackToBackUploadsInOneSend) {
  Push first;
  first.fname = "one.jpg";
  first.body = body_pattern(3000, 2);
  Push second;
  // The second and third uploads, the latter copied from this one, rely on the token and user of
  // the first but switch to another album.
  second.token = second.send_user = false;
  second.access = "public";
  second.dir = "Other";
  second.fname = "two.jpg";
  second.body = body_pattern(100, 3);
  Push third = second;
  third.fname = "three.jpg";
  third.body = "";
  {
    Conn c(server_, data_);
    // The end of the first body, the second block and body and the third block
    // arrive together.
    std::string wire = first.wire() + second.wire() + third.wire();
    // The cut falls inside the first body of 3000 bytes. The pause makes it likely that the server
    // reads the two parts separately.
    ASSERT_TRUE(c.send(wire.substr(0, 2500)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c.send(wire.substr(2500)));
  }
  EXPECT_TRUE(read_file(album("ann", "private", "Trip") + "/raw/one.jpg") == first.body);
  EXPECT_TRUE(read_file(album("ann", "public", "Other") + "/raw/two.jpg") == second.body);
  EXPECT_TRUE(fs::exists(album("ann", "public", "Other") + "/raw/three.jpg"));
  auto events = upload_take_finished();
  ASSERT_EQ(events.size(), 3u);
  // Events keep the order of the uploads, so the second one names the second file.
  EXPECT_EQ(events[1].second, album("ann", "public", "Other") + "/raw/two.jpg");
}

TEST_F(ProtoUpload, TenMegabytesInOddPieces) {
  Push p;
  p.fname = "big.mov.part";
  p.body = body_pattern(10 * 1024 * 1024, 4);
  const std::string wire = p.wire();
  // A piece of 1 byte and one of 7 split the header block itself; the others fall just beside
  // powers of two or well away from them. One round is 87529 bytes, so the 10 MiB body takes
  // nearly 120 rounds.
  const size_t sizes[] = {1, 7, 4095, 4097, 1500, 65537, 3, 12289};
  {
    Conn c(server_, data_);
    size_t off = 0;
    for (size_t i = 0; off < wire.size(); ++i) {
      // The last piece is cut down to what is left, so the offset ends exactly at the size of the
      // wire text.
      size_t n = std::min(sizes[i % (sizeof sizes / sizeof sizes[0])], wire.size() - off);
      ASSERT_TRUE(c.send(wire.substr(off, n)));
      off += n;
    }
  }
  const std::string path = album("ann", "private", "Trip") + "/raw/big.mov.part";
  EXPECT_EQ(fs::file_size(path), p.body.size());
  EXPECT_TRUE(read_file(path) == p.body);
  EXPECT_EQ(upload_take_finished().size(), 1u);
  store::FileRecord* rec = index_record(server_.index, "ann", "private", "Trip", "big.mov.part");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->size, p.body.size());
}

TEST_F(ProtoUpload, EmptyFileIsStoredAtOnce) {
  Push p;
  p.fname = "empty.txt";
  Conn c(server_, data_);
  ASSERT_TRUE(c.send(p.wire()));
  const std::string path = album("ann", "private", "Trip") + "/raw/empty.txt";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for the event because the connection is still open and nothing else marks the end of the
  // upload. The call that finds the event also takes it.
  while (upload_take_finished().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_FALSE(c.ended()) << "the connection stays open for the next upload";
  store::FileRecord* rec = index_record(server_.index, "ann", "private", "Trip", "empty.txt");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->size, 0u);
}

// Phones name albums like "Trip 2024.05" and users like "john.doe": a dot in a
// folder name must not keep the upload from creating its folders.
TEST_F(ProtoUpload, DottedUserAndAlbumNamesAreStored) {
  Push p;
  p.user = "john.doe";
  p.dir = "Trip 2024.05";
  p.fname = "IMG_0002.JPG";
  p.body = body_pattern(3000, 7);
  {
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(p.wire()));
    EXPECT_EQ(c.finish(), "");
  }
  const std::string path = album("john.doe", "private", "Trip 2024.05") + "/raw/IMG_0002.JPG";
  EXPECT_EQ(read_file(path), p.body);
  EXPECT_TRUE(upload_temps(album("john.doe", "private", "Trip 2024.05")).empty());
  ASSERT_EQ(upload_take_finished().size(), 1u);
}

// A phone's clock or a hostile peer may send a time centuries ahead; the file is
// still stored and indexed (and the index arithmetic must not overflow).
TEST_F(ProtoUpload, FarFutureTimesAreStored) {
  Push p;
  p.fname = "future.jpg";
  p.body = body_pattern(100, 3);
  // As nanoseconds this would be about 1.5e19, more than the 9.2e18 a signed 64-bit number can
  // hold. The test asks only that the record exists, not which time it carries.
  p.tma = "15032385535";
  p.tmm = "15032385535.5";
  {
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(p.wire()));
    EXPECT_EQ(c.finish(), "");
  }
  EXPECT_EQ(read_file(album("ann", "private", "Trip") + "/raw/future.jpg"), p.body);
  ASSERT_EQ(upload_take_finished().size(), 1u);
  EXPECT_NE(index_record(server_.index, "ann", "private", "Trip", "future.jpg"), nullptr);
}

TEST_F(ProtoUpload, BadLengthsAreRefusedAndCreateNothing) {
  // The list includes the lowest signed 64-bit value and the number one above the highest, so
  // neither may wrap round into a usable length.
  const std::vector<std::string> lens = {
      "-1",     "-9223372036854775808", "12abc", "abc", " ", "1e3", "9223372036854775808", "99999999999999999999999",
      "missing"};
  int n = 0;
  for (const std::string& len : lens) {
    SCOPED_TRACE("len " + len);
    Push p;
    // Each case has a user of its own, so a missing folder can only be the result of that case.
    p.user = "badlen" + std::to_string(n++);
    p.body = "hello";
    std::string wire = p.wire();
    if (len == "missing") {
      size_t at = wire.find("len:");
      // Removes the whole line, from "len:" through its "\r\n"; the 2 accounts for that line end.
      wire.erase(at, wire.find("\r\n", at) + 2 - at);
    } else {
      p.len = len;
      wire = p.wire();
    }
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(wire));
    std::string sent;
    // The connection ends from the server's side: finish() comes only afterwards, so the client
    // has not closed anything yet.
    EXPECT_TRUE(c.server_closed(&sent));
    EXPECT_EQ(sent, "");
    c.finish();
    EXPECT_FALSE(fs::exists(data_ + "/" + p.user));
    EXPECT_EQ(index_file_count(server_.index, p.user.c_str(), "private", "Trip"), 0);
  }
  EXPECT_TRUE(upload_take_finished().empty());
}

TEST_F(ProtoUpload, LengthsBeyondThirtyTwoBitsAreAccepted) {
  Push p;
  p.fname = "huge.mp4";
  // 5 GiB. Cut to 32 bits it would become 1 GiB, a different but still plausible length. Only 8192
  // bytes are sent, so the upload must stay open and wait.
  p.len = "5368709120";
  const std::string album_dir = album("ann", "private", "Trip");
  {
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(p.block() + body_pattern(8192, 5)));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> temps;
    // The temporary file appears at a moment the test cannot know, so it polls for up to 10
    // seconds.
    while ((temps = upload_temps(album_dir)).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_FALSE(c.ended());
    EXPECT_FALSE(fs::exists(album_dir + "/raw/huge.mp4"));
  }
  EXPECT_FALSE(fs::exists(album_dir + "/raw/huge.mp4"));
  // Leaving the scope dropped the connection in mid-body; the unfinished file must be gone and no
  // event raised.
  EXPECT_TRUE(upload_temps(album_dir).empty());
  EXPECT_TRUE(upload_take_finished().empty());
}

TEST_F(ProtoUpload, NameRuleViolationsCreateNothing) {
  struct Case {
    const char* what;
    std::string access, dir, fname;
  };
  // These are refused before any folder is created, which the check on the user's folder confirms
  // for each case.
  const std::vector<Case> cases = {
      {"fname ..", "private", "Trip", ".."},
      {"fname .", "private", "Trip", "."},
      {"fname with slash", "private", "Trip", "a/b"},
      {"empty fname", "private", "Trip", ""},
      {"dir ..", "private", "..", "a.jpg"},
      {"dir .", "public", ".", "a.jpg"},
      {"dir with slash", "private", "x/y", "a.jpg"},
      {"empty dir", "private", "", "a.jpg"},
      {"fname too long", "private", "Trip", std::string(256, 'f')},
      {"dir too long", "private", std::string(128, 'd'), "a.jpg"},
      {"access too long", std::string(64, 'p'), "Trip", "a.jpg"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Push p;
    p.user = "names" + std::to_string(n++);
    p.access = k.access;
    p.dir = k.dir;
    p.fname = k.fname;
    p.body = "data";
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(p.wire()));
    EXPECT_TRUE(c.server_closed());
    c.finish();
    EXPECT_FALSE(fs::exists(data_ + "/" + p.user));
  }
  for (const char* key : {"access", "dir", "fname"}) {
    SCOPED_TRACE(std::string("missing ") + key);
    Push p;
    p.user = std::string("missing-") + key;
    p.body = "data";
    std::string wire = p.wire();
    // Searches for the key with its colon. The user is called "missing-dir" and the like, but
    // there a line end follows instead of a colon, so the user line is not matched.
    size_t at = wire.find(std::string(key) + ":");
    wire.erase(at, wire.find("\r\n", at) + 2 - at);
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(wire));
    EXPECT_TRUE(c.server_closed());
    c.finish();
    EXPECT_FALSE(fs::exists(data_ + "/" + p.user));
  }
  // A connection that never named its user.
  Push anonymous;
  anonymous.send_user = false;
  anonymous.body = "data";
  Conn c(server_, data_);
  ASSERT_TRUE(c.send(anonymous.wire()));
  EXPECT_TRUE(c.server_closed());
  c.finish();
  // Not even the data folder exists, so none of the refused requests above got as far as creating
  // a directory.
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_TRUE(upload_take_finished().empty());
}

TEST_F(ProtoUpload, OnlyTheFinalPathIsHeldToTheLimit) {
  // Album folder long enough that its ".upload-XXXXXX" name passes 255 bytes
  // while raw/a.jpg is exactly 255 bytes long.
  const size_t album_len = 255 - std::strlen("/raw/a.jpg");
  const size_t fixed = data_.size() + std::strlen("/") + std::strlen("/private/");
  // The user and album names share what remains. Each needs at least 1 character and may have at
  // most 127, so the test is skipped when the temporary folder's path leaves no such split.
  if (fixed + 2 > album_len || album_len - fixed > 127 + 127) GTEST_SKIP() << "temporary folder path too long";
  const size_t names = album_len - fixed;
  Push p;
  p.user = std::string(names / 2, 'u');
  // Takes the odd character when names is odd: 201 is split into 100 and 101.
  p.dir = std::string(names - names / 2, 'd');
  p.fname = "a.jpg";
  p.body = "fits";
  // The album's 245 characters and the 15 of "/.upload-XXXXXX" make 260, so a limit of 255 on the
  // temporary name would refuse this upload.
  ASSERT_GT((album(p.user, "private", p.dir) + "/.upload-XXXXXX").size(), 255u);
  {
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(p.wire()));
  }
  const std::string path = album(p.user, "private", p.dir) + "/raw/a.jpg";
  ASSERT_EQ(path.size(), 255u);
  EXPECT_EQ(read_file(path), "fits");

  Push longer = p;
  // One letter more gives a final path of 256 characters, the first length that is refused.
  longer.fname = "ab.jpg";
  {
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(longer.wire()));
    EXPECT_TRUE(c.server_closed());
  }
  EXPECT_FALSE(fs::exists(album(p.user, "private", p.dir) + "/raw/ab.jpg"));
  EXPECT_EQ(upload_take_finished().size(), 1u);
}

TEST_F(ProtoUpload, DisconnectHalfWayLeavesTheOlderFileAndNoTemporary) {
  const std::string album_dir = album("ann", "private", "Trip");
  Push old;
  old.fname = "keep.jpg";
  old.body = "the complete older file";
  {
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(old.wire()));
  }
  ASSERT_EQ(upload_take_finished().size(), 1u);

  // The first name replaces an existing file, the second has no older file; both are cut off half
  // way.
  for (const char* name : {"keep.jpg", "fresh.jpg"}) {
    SCOPED_TRACE(name);
    Push p;
    p.fname = name;
    p.body = body_pattern(100000, 6);
    {
      Conn c(server_, data_);
      ASSERT_TRUE(c.send(p.block() + p.body.substr(0, 50000)));
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::vector<std::string> temps;
      while (std::chrono::steady_clock::now() < until) {
        temps = upload_temps(album_dir);
        std::error_code ec;
        // Waits until all 50000 bytes sent so far are in the temporary file, so the disconnect
        // really comes in mid-body. The error code form keeps a vanished file from throwing.
        if (temps.size() == 1 && fs::file_size(temps[0], ec) == 50000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(temps.size(), 1u);
      // While the body arrives the final name holds the older file or nothing.
      if (std::string(name) == "keep.jpg") {
        EXPECT_EQ(read_file(album_dir + "/raw/keep.jpg"), old.body);
      } else {
        EXPECT_FALSE(fs::exists(album_dir + "/raw/fresh.jpg"));
      }
    }
    EXPECT_TRUE(upload_temps(album_dir).empty());
  }
  EXPECT_EQ(read_file(album_dir + "/raw/keep.jpg"), old.body);
  EXPECT_FALSE(fs::exists(album_dir + "/raw/fresh.jpg"));
  EXPECT_TRUE(upload_take_finished().empty());
  store::FileRecord* rec = index_record(server_.index, "ann", "private", "Trip", "keep.jpg");
  ASSERT_NE(rec, nullptr);
  // The index still describes the older file, so the broken upload did not touch its record
  // either.
  EXPECT_EQ(rec->size, old.body.size());
  EXPECT_EQ(index_record(server_.index, "ann", "private", "Trip", "fresh.jpg"), nullptr);
}

// The loop runs in a child process whose file size limit makes the write of
// the body fail; the child reports what its index and events saw.
TEST_F(ProtoUpload, FailedWriteStoresNothing) {
  const std::string album_dir = album("ann", "private", "Trip");
  const std::string log_path = tmp_.path + "/child.log";
  Push p;
  p.fname = "toolarge.jpg";
  // 256 KiB, meant to be more than the file size limit set in the child.
  p.body = body_pattern(256 * 1024, 7);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t pid = upload_child_with_small_files(server_.context, sv[1], sv[0], kToken, data_, log_path, "ann", "private",
                                            "Trip", "toolarge.jpg");
  ASSERT_GE(pid, 0);
  // The child has its own copy of this end. Without this close the socket would stay open after
  // the child ended, and the sends below could wait for a reader that is gone.
  close(sv[1]);
  loop_send_all(sv[0], p.wire());  // the child may close early
  shutdown(sv[0], SHUT_WR);
  int status = 0;
  // Waits 20 seconds at most, so a child that hangs fails the test instead of blocking it.
  bool ended = wait_child(pid, 20, &status);
  close(sv[0]);
  ASSERT_TRUE(ended) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(status));
  // 11 is the child's report that the limit could not be lowered, in which case there is nothing
  // to test.
  if (WEXITSTATUS(status) == 11) GTEST_SKIP() << "cannot lower the file size limit";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: event raised, 2: file indexed";
  EXPECT_FALSE(fs::exists(album_dir + "/raw/toolarge.jpg"));
  EXPECT_TRUE(upload_temps(album_dir).empty());
  std::string log = read_file(log_path);
  // EFBIG is what a write past the process's file size limit returns. The log line names the final
  // path, not the temporary one.
  EXPECT_NE(log.find("write " + album_dir + "/raw/toolarge.jpg error " + std::to_string(EFBIG)), std::string::npos)
      << log;
}

TEST_F(ProtoUpload, UploadedVideoGetsItsPlayingTime) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string src = tmp_.path + "/source.mp4";
  ASSERT_TRUE(make_video(src, "2.2"));
  Push p;
  // The upper-case extension is part of the test: the file must still be recognised as a video.
  p.fname = "clip.MP4";
  p.access = "public";
  p.dir = "Films";
  p.body = read_file(src);
  p.tmm = "1700000000.5";
  {
    Conn c(server_, data_);
    ASSERT_TRUE(c.send(p.wire()));
  }
  const std::string raw = album("ann", "public", "Films") + "/raw";
  ASSERT_TRUE(read_file(raw + "/clip.MP4") == p.body) << "content differs";
  store::FileRecord* rec = index_record(server_.index, "ann", "public", "Films", "clip.MP4");
  ASSERT_NE(rec, nullptr);
  {
    std::lock_guard<std::mutex> g(rec->lock);
    // A film of 2.2 seconds is stored as 2, in whole seconds.
    EXPECT_EQ(rec->duration, 2);
    EXPECT_EQ(rec->size, p.body.size());
    // tmm was "1700000000.5", so the fraction is 5 microseconds, which adds 5000 nanoseconds.
    EXPECT_EQ(rec->mtime_ns, 1700000000000005000LL);
  }
  // The list of the album takes the playing time from the index.
  unsigned long probes = server_.media.probe_count();
  const std::string list = data_ + "/ann/flist/public/Films.txt";
  ASSERT_EQ(store::write_file_list(server_.index, server_.media, data_.c_str(), raw.c_str(), list.c_str(), "ann",
                                   "public", "Films"),
            1);
  EXPECT_EQ(server_.media.probe_count(), probes);
  // One line per file: name, playing time in seconds and size in bytes.
  EXPECT_EQ(read_file(list), "clip.MP4,2," + std::to_string(p.body.size()) + "\n");
}

}  // namespace
