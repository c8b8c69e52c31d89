// "hasfileabs" under the default album root, against a real tavri-server:
// the working folder the request resolves against then holds the data
// folder, and a phone's own code must learn nothing of what lies below it
// (another user's private album names above all), while the shared code
// answers as it always has.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"

namespace {

TServerOptions default_root() {
  TServerOptions o;
  o.with_root = false;
  return o;
}

void make_dirs(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0700);
    if (at == std::string::npos) break;
  }
}

class HasfileabsScopeE2E : public ::testing::Test {
 protected:
  HasfileabsScopeE2E() : server_(default_root()) {}

  void SetUp() override {
    TRunResult r = server_.Run({"--add-phone", "alice-phone", "--user", "alice"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find(",token:");
    ASSERT_NE(at, std::string::npos) << r.out;
    code_ = r.out.substr(at + 7, 8);
    ASSERT_TRUE(server_.start()) << server_.Stderr();
    data_ = server_.app_data() + "/kelpbox_data";
    for (const char* album : {"Secret", "Holiday", "Camera"}) {
      make_dirs(data_ + "/bob/private/" + album + "/raw");
      std::ofstream(data_ + "/bob/private/" + album + "/raw/a.jpg") << "bob";
    }
    make_dirs(data_ + "/alice/private/Mine/raw");
    std::ofstream(data_ + "/alice/private/Mine/raw/m.jpg") << "alice";
    // Outside the data folder, in the working folder itself.
    make_dirs(server_.app_data() + "/alice/private/Trip");
    std::ofstream(server_.app_data() + "/alice/private/Trip/t.jpg") << "t";
    // A link in the working folder that leads into the data folder.
    ASSERT_EQ(symlink("kelpbox_data", (server_.app_data() + "/via").c_str()), 0);
    ASSERT_EQ(ask(code_, {{"cmd", "auth"}, {"user", "alice"}, {"token", code_}, {"ver", "1"}}).rfind("authr:1", 0), 0u);
  }
  void TearDown() override { EXPECT_EQ(server_.Terminate(), 0); }

  std::string ask(const std::string& code, THeaders h) {
    if (h.front().second != "auth") h.insert(h.begin() + 1, {"token", code});
    TClient c;
    std::string got;
    EXPECT_TRUE(c.Connect(server_.port()));
    EXPECT_TRUE(c.SendHeaders(h));
    EXPECT_TRUE(c.ReadUntilClose(&got));
    return got;
  }
  std::string hasfileabs(const std::string& code, const char* user, const char* access, const char* owner,
                         const char* dir, const char* fname) {
    return ask(
        code,
        {{"cmd", "hasfileabs"}, {"user", user}, {"access", access}, {"owner", owner}, {"dir", dir}, {"fname", fname}});
  }

  TServer server_;
  std::string code_;
  std::string data_;
};

TEST_F(HasfileabsScopeE2E, APhoneCodeFindsNothingBelowTheDataFolder) {
  const struct {
    const char* access;
    const char* owner;
    const char* dir;
    const char* fname;
    int shared;  // "has" as the shared code answers it
  } cases[] = {
      // Another user's private album names, read one by one.
      {"bob", "kelpbox_data", "private", "Secret", 1},
      {"bob", "kelpbox_data", "private", "Holiday", 1},
      {"bob", "kelpbox_data", "private", "Camera", 1},
      {"bob", "kelpbox_data", "private", "Unknown", 0},
      // The phone's own user's albums are below the data folder too.
      {"alice", "kelpbox_data", "private", "Mine", 1},
      // Through a link of the working folder into the data folder.
      {"bob", "via", "private", "Secret", 1},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(c.owner) + "/" + c.access + "/" + c.dir + "/" + c.fname;
    const std::string none = std::string("hasfileabsr:") + c.fname + "\r\nhas:0\r\n\r\n";
    EXPECT_EQ(hasfileabs(code_, "alice", c.access, c.owner, c.dir, c.fname), none) << where;
    EXPECT_EQ(hasfileabs(server_.token(), "alice", c.access, c.owner, c.dir, c.fname),
              std::string("hasfileabsr:") + c.fname + "\r\nhas:" + std::to_string(c.shared) + "\r\n\r\n")
        << where;
  }
  // Outside the data folder a phone's code is answered as before.
  EXPECT_EQ(hasfileabs(code_, "alice", "private", "alice", "Trip", "t.jpg"), "hasfileabsr:t.jpg\r\nhas:1\r\n\r\n");
  EXPECT_EQ(hasfileabs(code_, "alice", "private", "alice", "Trip", "u.jpg"), "hasfileabsr:u.jpg\r\nhas:0\r\n\r\n");
}

}  // namespace
