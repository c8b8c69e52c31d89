// Large upload bodies to a real tavri-server over TCP, where the body goes from
// the socket to the file directly: a request header right behind the last body
// bytes, and a phone that goes away in the middle of a body.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

namespace {

// Folder of one album of user u1, the only user these tests upload as. Finished files are looked
// up in its "raw" subfolder, while upload_temps gets the album folder itself.
std::string album_dir(const TServer& s, const std::string& album) { return s.data_dir() + "/u1/private/" + album; }

// Builds only the header block; the caller appends the body. `len` is the length announced to the
// server and need not match what is sent, which lets a test stop in the middle of a body.
std::string push(const std::string& token, const std::string& user, const std::string& album, const std::string& name,
                 size_t len) {
  return TClient::BuildHeaders(tclient_push_headers(token, user, "private", album, name, len));
}

}  // namespace

TEST(UploadStream, LargeBodyThenTheNextRequestInTheSameSend) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  // 41,943,045 bytes: the odd size keeps the body from ending on a multiple of a power-of-two
  // buffer size such as 4096.
  const std::string big = random_bytes(40 * 1024 * 1024 + 5, 21);
  const std::string second = random_bytes(70000, 22);
  const std::string third = random_bytes(3, 23);
  TClient c(60000);
  ASSERT_TRUE(c.Connect(s.port()));
  // The header announces the whole body while this send stops 7 bytes short, so the server still
  // expects body bytes when the next send brings them with a header right behind.
  ASSERT_TRUE(c.SendRaw(push(s.token(), "u1", "big", "clip.mov", big.size()) + big.substr(0, big.size() - 7)));
  // The last 7 body bytes, both following requests and their bodies together.
  ASSERT_TRUE(c.SendRaw(big.substr(big.size() - 7) + push("", "", "big", "next.jpg", second.size()) + second +
                        push("", "", "big", "tiny.bin", third.size()) + third));
  const std::string raw = album_dir(s, "big") + "/raw/";
  // tiny.bin is the last request on the connection, so its arrival shows that the server found
  // both request headers behind the large body.
  ASSERT_TRUE(wait_file(raw + "tiny.bin", 3, 60000)) << s.Stdout();
  c.ShutdownWrite();
  EXPECT_TRUE(c.WaitClosed());
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not 40 MiB of
  // bytes.
  EXPECT_TRUE(tserver_read_file(raw + "clip.mov") == big) << "large body differs";
  EXPECT_TRUE(tserver_read_file(raw + "next.jpg") == second) << "second body differs";
  EXPECT_EQ(tserver_read_file(raw + "tiny.bin"), third);
  EXPECT_TRUE(upload_temps(album_dir(s, "big")).empty());
}

TEST(UploadStream, PhoneGoneMidBodyLeavesNoFileAndTheOlderOneIntact) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string dir = album_dir(s, "a");
  const std::string older = random_bytes(200000, 31);
  {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    ASSERT_TRUE(c.SendRaw(push(s.token(), "u1", "a", "kept.jpg", older.size()) + older));
    ASSERT_TRUE(wait_file(dir + "/raw/kept.jpg", static_cast<long long>(older.size()), 30000));
  }
  const std::string newer = random_bytes(16 * 1024 * 1024, 32);
  const size_t half = newer.size() / 2;
  // The first name already has a finished file that a broken upload must not replace; the second
  // has none and must not gain one.
  for (const char* name : {"kept.jpg", "fresh.jpg"}) {
    SCOPED_TRACE(name);
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    // 16,777,216 bytes are announced and 8,388,608 sent, so the server is left waiting for the
    // other half.
    ASSERT_TRUE(c.SendRaw(push(s.token(), "u1", "a", name, newer.size()) + newer.substr(0, half)));
    // Wait until the server has stored all it was sent, then go away.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> temps;
    while (std::chrono::steady_clock::now() < deadline) {
      temps = upload_temps(dir);
      std::error_code ec;
      // The error_code form does not throw if the file vanishes after the listing; it then yields
      // a value that differs from `half`, and the poll goes on.
      if (temps.size() == 1 && std::filesystem::file_size(temps[0], ec) == half) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(temps.size(), 1u) << "no temporary file while the body arrives";
    c.Close();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The server learns of the closed connection in its own time, so the removal is polled for and
    // not expected at once.
    while (!upload_temps(dir).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(upload_temps(dir).empty()) << "the broken-off upload left its temporary file";
    EXPECT_EQ(tserver_read_file(dir + "/raw/kept.jpg"), older);
    struct stat st;
    EXPECT_NE(::stat((dir + "/raw/fresh.jpg").c_str(), &st), 0) << "a half file under the final name";
  }
  // The server goes on taking uploads.
  TClient c;
  ASSERT_TRUE(c.Connect(s.port()));
  ASSERT_TRUE(c.SendRaw(push(s.token(), "u1", "a", "after.jpg", 5) + "after"));
  ASSERT_TRUE(wait_file(dir + "/raw/after.jpg", 5, 30000));
  EXPECT_EQ(tserver_read_file(dir + "/raw/after.jpg"), "after");
}
