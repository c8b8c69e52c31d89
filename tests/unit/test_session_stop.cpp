// A session's stop while many phones are connected: fifty open connections,
// ten of them half-way through an upload. The stop ends every one within its
// time budget, joins every thread the session started (counted in
// /proc/self/task before the session is gone) and leaves no upload
// half-visible: neither the file nor its hidden temporary.

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/session.h"
#include "tests/support/core_app.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

using namespace tavri;

namespace {

int thread_count() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Every file below `dir`, hidden upload temporaries included; the library's
// marker is not an upload.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().filename() != ".tavri-library") out.push_back(e.path().string());
  }
  return out;
}

}  // namespace

TEST(SessionStop, FiftyConnectionsTenMidUploadAllEndAndEveryThreadIsJoined) {
  core_app();
  TempDir d("tavri-session-stop");
  ASSERT_FALSE(d.path.empty());
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (d.path + "/data").c_str(), 1), 0);
  ASSERT_EQ(::setenv("HOME", d.path.c_str(), 1), 0);
  QCoreApplication::setApplicationName("tavri-assistant");
  const int port = TServer::FreePort();
  ASSERT_GT(port, 0);

  host::SessionOptions o;
  o.port = port;
  o.continue_move = false;
  o.message_hook = [](const std::string& text) { ADD_FAILURE() << "message: " << text; };
  // A sanitizer's runtime starts a thread of its own with the process's first
  // thread: one started and joined here leaves only that one counted before.
  std::thread([] {}).join();
  const int threads_before = thread_count();
  {
    host::Session session(o);
    ASSERT_EQ(session.start(), host::ServiceStart::kStarted);
    const std::string token = session.token().get();
    const std::string data = session.data_folder();

    std::vector<std::unique_ptr<TClient>> idle, uploading;
    for (int i = 0; i < 40; ++i) {
      idle.push_back(std::make_unique<TClient>());
      ASSERT_TRUE(idle.back()->Connect(port));
    }
    const std::string part(200000, 'x');
    for (int i = 0; i < 10; ++i) {
      uploading.push_back(std::make_unique<TClient>());
      TClient& c = *uploading.back();
      ASSERT_TRUE(c.Connect(port));
      ASSERT_TRUE(c.SendHeaders(
          tclient_push_headers(token, "u1", "private", "Trip", "f" + std::to_string(i) + ".jpg", 10u << 20)));
      ASSERT_TRUE(c.SendRaw(part));
    }
    // Every connection has its thread, every upload has begun.
    ASSERT_TRUE(wait_for(
        [&] {
          QCoreApplication::processEvents();
          return session.activity().uploads().size() == 10 && session.listener().open_connections() == 50;
        },
        30))
        << session.activity().uploads().size() << " uploads, " << session.listener().open_connections()
        << " connections";

    EXPECT_EQ(session.stop(5000), 0) << "a connection was still open at the end of the stop's time budget";
    EXPECT_EQ(thread_count(), threads_before) << "a thread of the session is still running after its stop";
    EXPECT_TRUE(session.activity().uploads().empty());
    for (const std::string& f : files_below(data)) ADD_FAILURE() << "half an upload is visible: " << f;
    for (auto& c : idle) EXPECT_TRUE(c->WaitClosed());
    for (auto& c : uploading) EXPECT_TRUE(c->WaitClosed());
  }
}
