// The scheduled check (host/store_check.h) on a temporary store: it waits
// while phones transfer files, a round stopped halfway is taken up again by
// the next start, a round with nothing due reads nothing, and Check now reads
// every file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/store_check.h"
#include "media/media_tools.h"
#include "store/catalogue.h"
#include "store/catalogue_check.h"
#include "tests/support/temp_dir.h"

using namespace tavri;

namespace {

bool wait_until(const std::function<bool()>& done, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class StoreCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    data_ = tmp_.path + "/kelpbox_data";
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(write_file(store::path_of_key(data_, {"u", "private", "A", "f" + std::to_string(i) + ".jpg"}),
                             std::string(300000 + i, static_cast<char>('a' + i))));
    }
    std::string why;
    cat_ = store::Catalogue::open(tmp_.path + "/catalogue.sqlite", data_, &why);
    ASSERT_TRUE(cat_) << why;
    store::WalkReport r;
    ASSERT_EQ(store::walk_store(*cat_, media_, store::WalkMode::kReconcile, &r), 0);
    // Last checked long ago: every file is due for a round begun now (one
    // begun in the millisecond of the digests above would not read them).
    for (int i = 0; i < 6; ++i) cat_->mark_checked({"u", "private", "A", "f" + std::to_string(i) + ".jpg"}, 1000);
    ASSERT_EQ(cat_->flush(), 0);
  }
  void TearDown() override { check_.stop(); }
  host::StoreCheck::Status status() { return check_.status(); }

  TempDir tmp_{"tavri-store-check"};
  std::string data_;
  media::MediaTools media_;
  std::shared_ptr<store::Catalogue> cat_;
  host::StoreCheck check_{media_};
};

TEST_F(StoreCheckTest, WaitsWhilePhonesTransferAndGoesOnAfterARestart) {
  host::StoreCheck* check = &check_;
  std::atomic<bool> busy{true};
  // Nothing is due within a day: only Check now reads.
  check->start(cat_, 24LL * 3600 * 1000, 0, [&] { return busy.load(); });
  check->checkNow();
  ASSERT_TRUE(wait_until([&] { return status().running && status().waiting; }));
  store::CheckRecord open;
  ASSERT_TRUE(cat_->open_check(&open));
  EXPECT_EQ(cat_->count_due(open.due_before_ms), 6) << "a file was read while phones were busy";

  // Stopped halfway (the program ends): the round stays open.
  check->stop();
  store::CheckRecord still;
  ASSERT_TRUE(cat_->open_check(&still));
  EXPECT_EQ(still.id, open.id);

  // The next start takes it up once the phones are done, without Check now.
  busy = false;
  check->start(cat_, 24LL * 3600 * 1000, 0, [&] { return busy.load(); });
  ASSERT_TRUE(wait_until([&] { return status().has_last && status().last.id == open.id; }));
  EXPECT_EQ(status().last.files, 6);
  EXPECT_EQ(status().last.damaged, 0);
  EXPECT_FALSE(cat_->open_check(&still));
  EXPECT_EQ(cat_->count_due(open.due_before_ms), 0);

  // With nothing due, the schedule begins no round.
  check->stop();
  check->start(cat_, 24LL * 3600 * 1000, 0, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(cat_->open_check(&still));
  store::CheckRecord last;
  ASSERT_TRUE(cat_->last_check(&last));
  EXPECT_EQ(last.id, open.id);
}

}  // namespace
