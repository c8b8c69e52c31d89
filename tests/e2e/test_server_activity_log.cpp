// tavri-server's log of backups: one line per stored file and one per ended
// backup (here ended by SIGTERM, which closes every backup in progress).

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"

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
    ASSERT_TRUE(s.WaitForStderr("stored: user ann, album Trip, b.mp4, 2500 bytes", 20000)) << s.Stderr();
  }
  ASSERT_TRUE(s.WaitForStderr("not stored: user ann, album Trip, c.jpg: broken off", 20000)) << s.Stderr();
  EXPECT_EQ(s.Terminate(), 0);
  const std::string err = s.Stderr();
  EXPECT_NE(err.find("stored: user ann, album Trip, a.jpg, 1000 bytes (1.0 kB), "), std::string::npos) << err;
  EXPECT_NE(err.find("backup ended: user ann, 2 files (1 photos, 1 videos), 3500 bytes (3.5 kB), "), std::string::npos)
      << err;
  EXPECT_NE(err.find(" s, 1 not stored"), std::string::npos) << err;
}
