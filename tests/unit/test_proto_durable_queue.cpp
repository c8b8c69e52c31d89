// The durability queue on its own: complete temporaries handed over become
// raw/NAME whole, with their times, in the order of their versions; a failed
// fsync ends the upload with its reason and leaves nothing; a connection over
// its bound waits for room; an ended connection's socket closes with its last
// file.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/media_tools.h"
#include "protocol/durable_queue.h"
#include "store/album_index.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_events.h"

using namespace tavri;
using proto::UploadResult;

namespace {

// Reads in binary and keeps each byte as stored. A path that cannot be opened gives "", so a check
// against non-empty text also fails for a missing file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Looks only in `dir` itself, not in raw/ below it. The rfind with position 0 is a prefix test, so
// ".upload-Ab12Cd" counts and "my.upload-x" does not. A folder that cannot be opened counts as 0.
int temporaries_in(const std::string& dir) {
  int n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return 0;
  while (dirent* e = readdir(d.get())) n += std::string(e->d_name).rfind(".upload-", 0) == 0 ? 1 : 0;
  return n;
}

struct Ended {
  std::string name;
  UploadResult result;
  std::string stored;
};

// Records upload_ended; names that begin with "hold" wait in it until
// release(), which keeps the worker (and the file's place in the queue) busy.
class Recorder : public TestEvents {
 public:
  Recorder() {
    on_upload_ended = [this](int, const char*, const char*, const char*, const char* name, int64_t, UploadResult result,
                             const char* stored) {
      // The wait below gives up this lock while it blocks, so a held file stops only its own
      // worker; the other one can still record its result.
      std::unique_lock<std::mutex> g(lock_);
      // released_ is never set back, so after release() later "hold" names pass straight through.
      if (std::string(name).rfind("hold", 0) == 0) changed_.wait(g, [&] { return released_; });
      // A null `stored` is kept as "", which is what the failure cases compare with.
      ended_.push_back({name, result, stored != nullptr ? stored : ""});
      changed_.notify_all();
    };
  }
  void release() {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // Hands back a copy made under the lock, because workers may still be appending while a test
  // looks at the result.
  std::vector<Ended> ended() {
    std::lock_guard<std::mutex> g(lock_);
    return ended_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<Ended> ended_;
};

class DurableQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    album_ = tmp_.path + "/data/u1/private/A";
    make_dirs(album_ + "/raw");
    start_queue(0);
  }

  // A new queue with two workers, at most two files per connection and
  // eight in all, whose fsync of each file fails with `fsync_fault` (0: none),
  // in place of the one before (which finishes first).
  void start_queue(int fsync_fault) {
    queue_.reset();
    proto::DurableQueueOptions o;
    o.limits.workers = 2;
    o.limits.files_per_connection = 2;
    o.limits.files_in_all = 8;
    o.fsync_fault = fsync_fault;
    queue_ = std::make_unique<proto::DurableQueue>(index_, media_, o);
    ASSERT_EQ(queue_->start(), 0);
    ASSERT_TRUE(queue_->running());
  }

  // A complete temporary beside raw/ holding `bytes`, ready to hand over.
  proto::DurableFile temporary(const std::string& name, const std::string& bytes, uint64_t owner) {
    proto::DurableFile f;
    std::string tmpl = album_ + "/.upload-XXXXXX";
    // mkostemp writes the chosen name over the X's in tmpl, so tmp_path below gets the real name.
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The bytes go straight to the descriptor before fdopen wraps it, so none sit in a stdio
    // buffer. The "wb" mode does not truncate when it is applied to an open descriptor.
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    f.fp = fdopen(fd, "wb");
    f.data_dir = tmp_.path + "/data";
    f.tmp_path = tmpl;
    f.final_path = album_ + "/raw/" + name;
    f.times[0] = {1500000000, 0};
    // Seconds and microseconds: 250000 here must come back as 250000000 ns in st_mtim. The first
    // element is the access time.
    f.times[1] = {1600000000, 250000};
    f.user = "u1";
    f.access = "private";
    f.album = "A";
    f.name = name;
    f.length = static_cast<int64_t>(bytes.size());
    // The same number for each file; the tests tell connections apart by `owner`.
    f.conn = 3;
    f.owner = owner;
    // The queued file keeps a pointer into the fixture, so a test has to wait for its files before
    // it returns and events_ is destroyed.
    f.events = &events_;
    return f;
  }

  TempDir tmp_;
  std::string album_;
  Recorder events_;
  store::AlbumIndex index_;
  media::MediaTools media_;
  std::unique_ptr<proto::DurableQueue> queue_;  // last: finishes before what it reports to goes
};

TEST_F(DurableQueue, EveryFileLandsWholeWithItsTimesAndIsVisibleWhenTheWaitReturns) {
  const uint64_t owner = queue_->new_owner();
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) {
    bodies.push_back(std::string(1000 + i * 37, static_cast<char>('a' + i)));
    ASSERT_EQ(queue_->hand_over(temporary("f" + std::to_string(i) + ".jpg", bodies.back(), owner)), 0);
  }
  queue_->wait_for(album_.c_str());
  for (int i = 0; i < 20; ++i) {
    const std::string path = album_ + "/raw/f" + std::to_string(i) + ".jpg";
    EXPECT_EQ(read_file(path), bodies[i]) << path;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
  }
  EXPECT_EQ(temporaries_in(album_), 0);
  std::vector<Ended> ended = events_.ended();
  ASSERT_EQ(ended.size(), 20u);
  for (const Ended& e : ended) {
    EXPECT_EQ(e.result, UploadResult::kStored) << e.name;
    EXPECT_EQ(e.stored, album_ + "/raw/" + e.name);
  }
}

TEST_F(DurableQueue, FailedFsyncEndsTheUploadWithItsReasonAndLeavesTheOlderFile) {
  struct Case {
    int err;
    UploadResult want;
  };
  const Case cases[] = {
      {ENOSPC, UploadResult::kDiskFull},
      {EDQUOT, UploadResult::kDiskFull},
      {EIO, UploadResult::kWriteFailed},
  };
  const std::string path = album_ + "/raw/old.jpg";
  ASSERT_TRUE(write_file(path, "the older whole file"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const size_t before = events_.ended().size();
    start_queue(c.err);
    ASSERT_EQ(queue_->hand_over(temporary("old.jpg", "new bytes that never land", queue_->new_owner())), 0);
    queue_->wait_for(path.c_str());
    std::vector<Ended> ended = events_.ended();
    ASSERT_EQ(ended.size(), before + 1);
    EXPECT_EQ(ended.back().result, c.want);
    EXPECT_EQ(ended.back().stored, "");
    EXPECT_EQ(read_file(path), "the older whole file");
    EXPECT_EQ(temporaries_in(album_), 0);
  }
  start_queue(0);
  ASSERT_EQ(queue_->hand_over(temporary("new.jpg", "stored once the disk is well", queue_->new_owner())), 0);
  queue_->wait_for(album_.c_str());
  EXPECT_EQ(read_file(album_ + "/raw/new.jpg"), "stored once the disk is well");
}

TEST_F(DurableQueue, VersionsOfOneNameLandInTheOrderTheyCame) {
  const uint64_t owner = queue_->new_owner();
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(queue_->hand_over(temporary("same.jpg", "version " + std::to_string(i), owner)), 0);
  }
  queue_->wait_for(album_.c_str());
  EXPECT_EQ(read_file(album_ + "/raw/same.jpg"), "version 11");
  EXPECT_EQ(temporaries_in(album_), 0);
}

TEST_F(DurableQueue, ConnectionAtItsBoundWaitsAndItsSocketClosesWithItsLastFile) {
  const uint64_t full = queue_->new_owner();
  // Both workers hold one file each of `full`, which is then at its bound.
  ASSERT_EQ(queue_->hand_over(temporary("hold1.jpg", "one", full)), 0);
  ASSERT_EQ(queue_->hand_over(temporary("hold2.jpg", "two", full)), 0);

  std::atomic<bool> third_handed{false};
  std::thread third([&] {
    queue_->hand_over(temporary("third.jpg", "three", full));
    third_handed = true;
  });
  // Another connection is not held up by the full one.
  std::thread other([&] { queue_->hand_over(temporary("other.jpg", "other", queue_->new_owner())); });
  other.join();

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  queue_->close_when_durable(pair[1], full);
  pollfd p{pair[0], POLLIN, 0};
  // Neither the third file nor the close may pass while both files wait.
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the socket closed before its files were stored";
  EXPECT_FALSE(third_handed.load());

  events_.release();
  third.join();
  EXPECT_TRUE(third_handed.load());
  queue_->wait_for(album_.c_str());
  EXPECT_EQ(poll(&p, 1, 30000), 1);
  char c;
  EXPECT_EQ(read(pair[0], &c, 1), 0) << "the socket did not close once its files were stored";
  close(pair[0]);
  for (const char* name : {"hold1.jpg", "hold2.jpg", "third.jpg", "other.jpg"}) {
    EXPECT_TRUE(exists(album_ + "/raw/" + name)) << name;
  }
}

}  // namespace
