// Replays every input the fuzz targets ever failed on (fuzz/regressions/<target>/)
// and every seed (fuzz/corpus/<target>/) through the same entry functions the
// libFuzzer targets call, so that the normal and the sanitizer test builds
// keep them fixed. The fuzz folder is only built with TAVRI_FUZZ=ON, so the
// entry functions are compiled into this test directly.

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_entries.cpp"  // NOLINT: see above
#include "protocol/command_table.h"

using namespace tavri;

namespace {

struct dir_close {
  void operator()(DIR* d) const { closedir(d); }
};

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, dir_close> d(opendir(dir.c_str()));
  if (!d) return out;
  while (dirent* e = readdir(d.get())) {
    if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct target_case {
  const char* name;
  int (*one)(const uint8_t*, size_t);
};

const target_case kTargets[] = {
    {"fuzz_header", fuzz_header_one},
    {"fuzz_query", fuzz_query_one},
    {"fuzz_url", fuzz_url_one},
    {"fuzz_request_loop", fuzz_request_loop_one},
};

class FuzzReplay : public ::testing::TestWithParam<target_case> {};

// Each stored input runs through its target; a broken property aborts the
// test process, a memory error is reported by the sanitizer build.
TEST_P(FuzzReplay, RegressionsAndSeedsPass) {
  const target_case& t = GetParam();
  const std::string base = std::string(TAVRI_SOURCE_DIR) + "/fuzz/";
  std::vector<std::string> seeds = files_in(base + "corpus/" + t.name);
  std::vector<std::string> regressions = files_in(base + "regressions/" + t.name);
  ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << t.name;
  std::vector<std::string> all = regressions;
  all.insert(all.end(), seeds.begin(), seeds.end());
  for (const std::string& path : all) {
    SCOPED_TRACE(path);
    std::string bytes = read_all(path);
    EXPECT_EQ(t.one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(AllTargets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<target_case>& p) { return std::string(p.param.name); });

// The request-loop target reaches every command only when the build's
// command table has a handler for each request.
TEST(FuzzReplay, CommandTableHasEveryRequestHandler) {
  using proto::Command;
  for (Command code : {Command::kAuth, Command::kPull, Command::kPush, Command::kFi, Command::kLs, Command::kLsn,
                       Command::kHasFileAbs, Command::kHasFile, Command::kMkdir, Command::kLsdir, Command::kDirIcon,
                       Command::kDur, Command::kFsize, Command::kFtime, Command::kGet}) {
    bool installed_here =
        std::find(g_installed_handlers.begin(), g_installed_handlers.end(), code) != g_installed_handlers.end();
    EXPECT_TRUE(proto::find_handler(code) != nullptr && !installed_here) << proto::command_name(code);
  }
}

}  // namespace
