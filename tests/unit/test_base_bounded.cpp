// Bounded text helpers of base: the comparison of secrets.

#include <gtest/gtest.h>

#include <string>

#include "base/bounded_copy.h"

using namespace tavri;

TEST(SameSecret, OnlyTheExactCodeMatches) {
  const std::string code = "0a1b2c3d";
  struct Case {
    const char* given;
    bool same;
  } cases[] = {
      {"0a1b2c3d", true},    // the code itself
      {"0a1b2c3e", false},   // last character differs
      {"1a1b2c3d", false},   // first character differs
      {"0a1b2c3", false},    // a prefix
      {"0a1b2c3dd", false},  // the code and more
      {"0A1B2C3D", false},   // another case
      {"", false},           // nothing given
      {nullptr, false},      // no value at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::bounded::same_secret(code.data(), code.size(), c.given), c.same)
        << (c.given != nullptr ? c.given : "(null)");
  }
}

TEST(SameSecret, AnEmptySecretMatchesNothing) {
  EXPECT_FALSE(base::bounded::same_secret("", 0, ""));
  EXPECT_FALSE(base::bounded::same_secret("abc", 0, ""));
}
