#pragma once
// A FIFO that tells whether anything ever opened it: the stand-in for a file
// that no probe may read (a file outside the album root that a playlist or a
// concatenation list names).
//
// The FIFO is made at `path` (its folder must exist and should hold nothing
// else the test opens). Until the object goes, a thread watches it two ways:
// - it tries to open the FIFO for writing without blocking, which succeeds
//   only while a reader holds it open; a reader that opened it blocking is
//   caught this way, and gets `content` written and end-of-file, so it goes
//   on instead of hanging;
// - inotify reports every completed open of it (IN_OPEN on its folder), so a
//   reader that opened it without blocking and closed it at once is caught
//   too.
//
//   OpenWatch secret(dir + "/secret.ts", ts_bytes);
//   ASSERT_TRUE(secret.ready());
//   ... code under test ...
//   EXPECT_FALSE(secret.opened());

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class OpenWatch {
 public:
  OpenWatch(const std::string& path, const std::string& content);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // True when the FIFO and its watch were set up.
  bool ready() const { return ready_; }
  // True when anything has opened the FIFO so far. Opens that completed
  // before the call are always seen.
  bool opened();
  const std::string& path() const { return path_; }

 private:
  void run();
  // REQUIRES: lock_ held. Reads the queued inotify events.
  void drain_locked();
  void feed_reader(int fd);

  std::string path_, name_, content_;
  int inotify_ = -1;
  bool ready_ = false;
  std::mutex lock_;
  bool opened_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
