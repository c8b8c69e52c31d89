// Peer: what a peer's bytes look like in a log line.

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

using namespace tavri;

namespace {

TEST(LogPeer, EscapesWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text stays", "a1b2 c3d4", "a1b2 c3d4"},
      {"newline cannot start a line", "x\n[INFO] fake", "x\\x0a[INFO] fake"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"terminal escapes", "\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"delete and high bytes", std::string("\x7f\xc3\xa9", 3), "\\x7f\\xc3\\xa9"},
      {"NUL inside the value", std::string("a\0b", 3), "a\\x00b"},
      {"a backslash is escaped too", "\\x41", "\\x5cx41"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::log::Peer(c.in.data(), static_cast<long>(c.in.size())).c_str(), c.want);
  }
  EXPECT_STREQ(base::log::Peer(nullptr).c_str(), "");
  EXPECT_STREQ(base::log::Peer("text").c_str(), "text");
}

TEST(LogPeer, LongValueIsCutWithAMark) {
  std::string exact(base::log::Peer::kMaxShown, 'a');
  EXPECT_EQ(base::log::Peer(exact.c_str()).c_str(), exact);
  std::string longer(1000, 'b');
  EXPECT_EQ(base::log::Peer(longer.c_str()).c_str(), std::string(base::log::Peer::kMaxShown, 'b') + "...(1000 bytes)");
  // The bound holds for the escaped form, four bytes per shown byte.
  std::string control(1000, '\x1b');
  std::string shown = base::log::Peer(control.data(), static_cast<long>(control.size())).c_str();
  EXPECT_EQ(shown.size(), base::log::Peer::kMaxShown * 4 + std::string("...(1000 bytes)").size());
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
}

}  // namespace
