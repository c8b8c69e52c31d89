// tavri-server's log of backups: one line per stored file and one per ended
// backup (here ended by SIGTERM, which closes every backup in progress).

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

TEST(ServerActivityLog, StoredFilesAndTheEndedBackupAreLogged) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    const std::string photo = random_bytes(1000, 1);
    const std::string video = random_bytes(2500, 2);
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(s.token(), "ann", "public", "Trip", "a.jpg", photo.size())));
    ASSERT_TRUE(c.SendRaw(photo));
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers("", "", "public", "Trip", "b.mp4", video.size())));
    ASSERT_TRUE(c.SendRaw(video));
    // A third one the phone gives up on.
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers("", "", "public", "Trip", "c.jpg", 5000)));
    ASSERT_TRUE(c.SendRaw(random_bytes(100, 3)));
    ASSERT_TRUE(s.WaitForStderr("stored: user \"ann\", album \"Trip\", \"b.mp4\", 2500 bytes", 20000)) << s.Stderr();
  }
  ASSERT_TRUE(s.WaitForStderr("not stored: user \"ann\", album \"Trip\", \"c.jpg\": broken off", 20000)) << s.Stderr();
  EXPECT_EQ(s.Terminate(), 0);
  const std::string err = s.Stderr();
  EXPECT_NE(err.find("stored: user \"ann\", album \"Trip\", \"a.jpg\", 1000 bytes (1.0 kB), "), std::string::npos)
      << err;
  EXPECT_NE(err.find("backup ended: user \"ann\", 2 files (1 photos, 1 videos), 3500 bytes (3.5 kB), "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" s, 1 not stored"), std::string::npos) << err;
}

// Names are the phone's text: in the log a C1 CSI (U+009B, a terminal's
// escape in one character) and a right-to-left override (U+202E) appear
// escaped, in the user, the album and the file name of the lines of a
// stored file and of the ended backup, while a Chinese album name reads as
// itself. Nothing of them reaches the log raw, not even through the
// line that tells why the file got no thumbnail. Bytes that are not UTF-8
// reach the log as the phone sent them, each written as \xNN; two user keys
// that differ only in such bytes are two backups.
TEST(ServerActivityLog, ControlCharactersInNamesAreEscaped) {
  const std::string csi = "\xc2\x9b";
  const std::string rlo = "\xe2\x80\xae";
  const std::string chinese = "\xe5\xb0\x8f\xe6\x98\x8e";
  struct Case {
    std::string user, album, name;
    std::string shown;  // the stored line's start
    std::string ended;  // the ended backup's line start
  } cases[] = {
      {"ann", "Trip" + csi + "2J", "a" + rlo + "gpj.exe",
       "stored: user \"ann\", album \"Trip\\u{9b}2J\", \"a\\u{202e}gpj.exe\", ", "backup ended: user \"ann\", "},
      {"b" + rlo + "ob", chinese, "c" + csi + "31m.jpg",
       "stored: user \"b\\u{202e}ob\", album \"" + chinese + "\", \"c\\u{9b}31m.jpg\", ",
       "backup ended: user \"b\\u{202e}ob\", "},
      // A user key that holds what reads like the fields of another user's
      // line stays one quoted name; a quote in a name is escaped.
      {"eve, album Holiday, IMG_0001.HEIC, 3407919 bytes", "Trip", "say \"hi\".jpg",
       "stored: user \"eve, album Holiday, IMG_0001.HEIC, 3407919 bytes\", album \"Trip\", \"say \\x22hi\\x22.jpg\", ",
       "backup ended: user \"eve, album Holiday, IMG_0001.HEIC, 3407919 bytes\", "},
      {"\xff", "Trip\xc3\x28", "a\x80.jpg", "stored: user \"\\xff\", album \"Trip\\xc3(\", \"a\\x80.jpg\", ",
       "backup ended: user \"\\xff\", 1 files "},
      {"\xfe", "\x80", "b\xff.mp4", "stored: user \"\\xfe\", album \"\\x80\", \"b\\xff.mp4\", ",
       "backup ended: user \"\\xfe\", 1 files "},
  };
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  for (const Case& k : cases) {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    const std::string body = random_bytes(100, 4);
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(s.token(), k.user, "public", k.album, k.name, body.size())));
    ASSERT_TRUE(c.SendRaw(body));
    EXPECT_TRUE(s.WaitForStderr(k.shown, 20000)) << s.Stderr();
  }
  // The lines of a sign-in and of a new album show such bytes the same way.
  EXPECT_NE(tclient_ask(s, "auth", {{"user", "\xfe\x28"}}).find("authr:1\r\n"), std::string::npos);
  EXPECT_TRUE(s.WaitForStderr("signed in: \"\\xfe(\"", 20000)) << s.Stderr();
  EXPECT_NE(tclient_ask(s, "mkdir", {{"user", "\xff"}, {"access", "private"}, {"dir", "New\x80"}}).find("code:0"),
            std::string::npos);
  EXPECT_TRUE(s.WaitForStderr("album created: user \"\\xff\", album \"New\\x80\"", 20000)) << s.Stderr();
  // No decoder reads these bytes and they are no format ffmpeg may read:
  // the line that tells why the file got no thumbnail is escaped as well.
  EXPECT_TRUE(wait_for(
      [&] { return s.Stdout().find("gpj.exe: not a format thumbnails are made of") != std::string::npos; }, 20))
      << s.Stdout();
  EXPECT_NE(s.Stdout().find("no thumbnail for /"), std::string::npos) << s.Stdout();
  EXPECT_NE(s.Stdout().find("/a\\u{202e}gpj.exe: not a format"), std::string::npos) << s.Stdout();
  EXPECT_EQ(s.Terminate(), 0);
  const std::string all = s.Stdout() + s.Stderr();
  for (const Case& k : cases) EXPECT_NE(all.find(k.ended), std::string::npos) << all;
  EXPECT_EQ(all.find(csi), std::string::npos) << all;
  EXPECT_EQ(all.find(rlo), std::string::npos) << all;
  EXPECT_NE(all.find(chinese), std::string::npos);
}
