// The log is for people, against a real tavri-server over TCP: a mix of
// 1,000 phone requests (uploads, listings, queries, downloads, empty
// connections, wrong tokens) writes about a line per upload, no listing at
// all, and a stored name that holds ", " reads as one quoted name.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/waits.h"

namespace {

// Ten kinds of request take turns by i % 10, so each is sent 100 times; 100 of the requests are
// uploads.
constexpr int kRequests = 1000;

size_t lines_of(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(LogVolumeE2E, AThousandMixedRequestsWriteAboutALinePerUpload) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string raw = s.MakeRaw("u1", "private", "Holiday");
  // These files are put on disk, not uploaded, and uploads are called NEW_, so "IMG_" in the log
  // could come only from a listing, query or download that logged a name.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_file(raw + "/IMG_" + std::to_string(1000 + i) + ".dat", "old"));
  for (int i = 0; i < 20; ++i) s.MakeRaw("u1", "public", "Album " + std::to_string(i));
  const std::string token = s.token();
  ASSERT_EQ(tclient_ask(s, "auth", {{"user", "u1"}}).rfind("authr:1", 0), 0u);
  // Taken after the sign-in, so the start-up and sign-in lines written by then are left out of the
  // count.
  const size_t before = lines_of(s.Stdout()) + lines_of(s.Stderr());

  int uploads = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string old_name = "IMG_" + std::to_string(1000 + i % 50) + ".dat";
    switch (i % 10) {
      case 0: {
        TClient c;
        ASSERT_TRUE(c.Connect(s.port()));
        const std::string body = "bytes of upload " + std::to_string(i);
        // Holds ", album Holiday, ", which would read as a log field of its own if the name were
        // not quoted; the NEW_10 one is looked for at the end.
        const std::string name = "NEW_" + std::to_string(i) + ", album Holiday, X.dat";
        ASSERT_TRUE(c.SendHeaders(tclient_push_headers(token, "u1", "private", "Holiday", name, body.size())));
        ASSERT_TRUE(c.SendRaw(body));
        // No more requests follow: the server can finish the upload and close, which ends the read
        // below.
        c.ShutdownWrite();
        std::string rest;
        EXPECT_TRUE(c.ReadUntilClose(&rest));
        ++uploads;
        break;
      }
      case 1:
        tclient_ask(s, "ls", {{"user", "u1"}, {"access", "private"}, {"dir", "Holiday"}});
        break;
      case 2:
        tclient_ask(s, "ls", {{"user", "u1"}, {"access", "private"}, {"dir", "Holiday"}, {"chunk", "1"}});
        break;
      case 3:
        tclient_ask(s, "lsdir", {{"user", "u1"}});
        break;
      case 4:
        tclient_ask(s, "lsn", {{"user", "u1"}, {"access", "private"}, {"dir", "Holiday"}});
        break;
      case 5:
        tclient_ask(s, "fi",
                    {{"user", "u1"}, {"access", "private"}, {"owner", "u1"}, {"dir", "Holiday"}, {"fname", old_name}});
        break;
      case 6:
        tclient_ask(s, "hasfile", {{"user", "u1"}, {"owner", "u1"}, {"fname", old_name}});
        break;
      case 7: {
        TClient c;
        std::string got;
        ASSERT_TRUE(c.Connect(s.port()));
        ASSERT_TRUE(c.SendRaw("GET /u1/private/Holiday/" + old_name + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(c.ReadUntilClose(&got));
        break;
      }
      case 8: {
        TClient c;
        ASSERT_TRUE(c.Connect(s.port()));
        // A connection that ends without sending a byte; what comes back is not checked, only what
        // it adds to the log.
        c.ShutdownWrite();
        std::string got;
        c.ReadUntilClose(&got);
        break;
      }
      default:
        tclient_ask(s.port(), "0badc0de", "lsn", {{"user", "u1"}, {"access", "private"}, {"dir", "Holiday"}});
        break;
    }
  }
  // Integer division finds the last upload: 999 / 10 * 10 is 990. Its line is waited for, since it
  // may reach the captured log after the connection has closed.
  const std::string last = "NEW_" + std::to_string((kRequests - 1) / 10 * 10) + ", album Holiday, X.dat";
  ASSERT_TRUE(s.WaitForStderr("\"" + last + "\"", 30000)) << s.Stderr().substr(0, 4000);
  EXPECT_EQ(s.Terminate(), 0);

  // Read after the server has ended, so it can add no more lines.
  const std::string all = s.Stdout() + s.Stderr();
  const size_t written = lines_of(s.Stdout()) + lines_of(s.Stderr()) - before;
  // All 1,000 requests together may add at most 1,100 lines; the 100 uploads must leave at least
  // 100.
  EXPECT_LE(written, 1100u) << all.substr(0, 4000);
  EXPECT_GE(written, static_cast<size_t>(uploads)) << "a line per stored file";
  // No listing: none of the names the listings answered with.
  EXPECT_EQ(all.find("IMG_"), std::string::npos) << all.substr(0, 4000);
  // The name with ", album Holiday, " is one quoted field of its line.
  EXPECT_NE(all.find("stored: user \"u1\", album \"Holiday\", \"NEW_10, album Holiday, X.dat\", "), std::string::npos)
      << all.substr(0, 4000);
}

}  // namespace
