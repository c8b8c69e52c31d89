// The once-per-interval gate of the left-out log lines, driven with its own
// times (no sleeping), and the lines themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol/left_out_log.h"

using namespace tavri;

namespace {

TEST(OncePer, EachKeyOncePerInterval) {
  struct Step {
    const char* key;
    int64_t now_ms;
    bool want;
  } steps[] = {
      {"a", 0, true},      // first time
      {"a", 1, false},     // within the interval
      {"b", 500, true},    // another key is its own
      {"a", 999, false},   // still within, and the refusal records nothing
      {"a", 1000, true},   // the interval is over
      {"a", 1500, false},  // counted from 1000 now
      {"b", 1499, false},  // b counts from 500
      {"b", 1500, true},   // its interval is over
      {"a", 99999, true},  // long after
      {"", 0, true},       // the empty key is a key too
      {"", 10, false},     // and is kept like any other
  };
  proto::OncePer once(1000);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.now_ms));
    EXPECT_EQ(once.first(s.key, s.now_ms), s.want);
  }
  EXPECT_EQ(once.size(), 3u);
}

// A full table drops the keys whose interval is over and keeps the others.
TEST(OncePer, FullTableDropsOnlyExpiredKeys) {
  const size_t half = proto::OncePer::kMaxKeys / 2;
  proto::OncePer once(1000);
  for (size_t i = 0; i < half; ++i) ASSERT_TRUE(once.first("old" + std::to_string(i), 0));
  for (size_t i = 0; i < proto::OncePer::kMaxKeys - half; ++i) ASSERT_TRUE(once.first("new" + std::to_string(i), 600));
  ASSERT_EQ(once.size(), proto::OncePer::kMaxKeys);
  EXPECT_TRUE(once.first("one more", 1200));
  EXPECT_EQ(once.size(), proto::OncePer::kMaxKeys - half + 1);
  EXPECT_FALSE(once.first("new0", 1300)) << "a key within its interval was forgotten";
  EXPECT_TRUE(once.first("old0", 1300));
}

// With every key recent, a new key still gets through and the table stays
// bounded: everything is forgotten, so an old key may come through early.
TEST(OncePer, FullTableOfRecentKeysStaysBounded) {
  proto::OncePer once(1000);
  for (size_t i = 0; i < proto::OncePer::kMaxKeys; ++i) ASSERT_TRUE(once.first("k" + std::to_string(i), 0));
  EXPECT_TRUE(once.first("one more", 10));
  EXPECT_LE(once.size(), proto::OncePer::kMaxKeys);
  EXPECT_EQ(once.size(), 1u);
  EXPECT_FALSE(once.first("one more", 20));
}

size_t count_lines_with(const std::string& text, const std::string& part) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(part) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

// One escaped line per left-out album or user, however often it is left out;
// the same album name of another user or access kind is its own entry.
TEST(LeftOutLog, OneEscapedLinePerEntry) {
  proto::LeftOutLog log;
  testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round) {
    log.album("u1", "public", "Kids, 2024");
    log.album("u1", "private", "Kids, 2024");
    log.album("u2", "public", "Kids, 2024");
    log.album("u1", "public", "Red\x1b[31m|x");
    log.user("x:y");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  struct Want {
    std::string part;
    size_t lines;
  } wants[] = {
      {"left out album \"Kids, 2024\" of user \"u1\" (public)", 1},
      {"left out album \"Kids, 2024\" of user \"u1\" (private)", 1},
      {"left out album \"Kids, 2024\" of user \"u2\" (public)", 1},
      {"left out album \"Red\\x1b[31m|x\" of user \"u1\" (public)", 1},
      {"left out user \"x:y\"", 1},
      {"left out", 5},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(count_lines_with(err, w.part), w.lines) << w.part << " in:\n" << err;
  }
}

}  // namespace
