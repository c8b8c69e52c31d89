// The connection limits and the text tests shorten them with.

#include <gtest/gtest.h>

#include "protocol/conn_limits.h"

using namespace tavri;

namespace {

TEST(ConnLimits, ParseOverridesNamedFieldsOnly) {
  proto::Limits base;
  proto::Limits got;
  ASSERT_EQ(proto::parse_limits("header_ms=1500,body_ms=2000,max_per_address=8,thread_stack=262144", base, &got), 0);
  EXPECT_EQ(got.header_ms, 1500);
  EXPECT_EQ(got.body_ms, 2000);
  EXPECT_EQ(got.max_per_address, 8);
  EXPECT_EQ(got.thread_stack, 262144u);
  EXPECT_EQ(got.max_connections, base.max_connections);
  EXPECT_EQ(got.auth_delay_max_ms, base.auth_delay_max_ms);
  ASSERT_EQ(proto::parse_limits("", base, &got), 0);
  EXPECT_EQ(got.header_ms, base.header_ms);
}

TEST(ConnLimits, ParseRefusesAndLeavesTheRecord) {
  const char* bad[] = {
      "header_ms", "header_ms=",          "header_ms=0",      "header_ms=-5",   "header_ms=1x",
      "nosuch=5",  "body_ms=99999999999", "thread_stack=100", "header_ms=2,,x", "header_ms=3000000000"};
  proto::Limits base;
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    proto::Limits got;
    got.header_ms = 7;
    EXPECT_EQ(proto::parse_limits(text, base, &got), -1);
    EXPECT_EQ(got.header_ms, 7);
  }
}

// The shipped values: the per-address cap leaves room for a phone's 64
// parallel uploads, and the connection time limits are not shorter than a
// slow phone needs.
TEST(ConnLimits, DefaultsLeaveRoomForARealPhone) {
  proto::Limits l;
  EXPECT_GE(l.max_per_address, 64);
  EXPECT_GE(l.max_connections, l.max_per_address);
  EXPECT_GE(l.header_ms, 30000);
  EXPECT_GE(l.body_ms, 60000);
  EXPECT_LE(l.keepalive_idle_s + l.keepalive_interval_s * l.keepalive_count, 150);
}

}  // namespace
