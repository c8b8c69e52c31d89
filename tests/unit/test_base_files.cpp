/*
 * Checks the base::fs helpers. The string functions split, parent_of and is_within are run over
 * tables of inputs and answers. The others work on real folders: a test makes its own TempDir,
 * lays out a few entries with plain system calls, calls the helper and compares its answer with
 * what is then on disk. The small functions at the top look at the disk through lstat, fopen and
 * nftw directly, so the expectations do not rest on the code under test. Each test with a TempDir
 * first asserts that its path is not empty, since "" + "/plain" would name an entry in the
 * system's root.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/support/temp_dir.h"

using namespace tavri;

namespace {

// Uses lstat, so a link whose target is gone still exists. Any failure of lstat answers false, not
// only a missing name.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Does not follow links: a link to a folder answers false here, while base::fs::is_folder answers
// true for it.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Mode "w" empties a file that is already there. fclose is reached only when fopen gave a stream.
bool touch(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  return f != nullptr && std::fclose(f) == 0;
}

// Every entry below `root`, relative, sorted.
std::vector<std::string> tree(const std::string& root) {
  // nftw takes a plain function pointer and hands it no user data, so the lambda cannot capture
  // and reaches the current call's vector through these statics. Two calls at the same time would
  // share them.
  static std::vector<std::string>* out;
  static size_t skip;
  std::vector<std::string> result;
  out = &result;
  // Length of the root and the slash after it: for "/tmp/x" it is 7, which turns "/tmp/x/a/b" into
  // "a/b". The root must come without a trailing slash.
  skip = root.size() + 1;
  // The walk keeps at most 16 descriptors open, and FTW_PHYS reports a link as itself instead of
  // walking into its target.
  nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        std::string s(p);
        // nftw also reports the root itself, which is one character shorter than skip and is
        // dropped here.
        if (s.size() > skip) out->push_back(s.substr(skip));
        return 0;
      },
      16, FTW_PHYS);
  // The walk follows the order of the directory entries, which is not fixed, so callers can
  // compare only a sorted list.
  std::sort(result.begin(), result.end());
  return result;
}

using Strings = std::vector<std::string>;

// Each character of the delimiters separates on its own. With empty pieces kept, n separators give
// n + 1 pieces: "x \t y" holds three and gives four, "///" gives four empty ones, and an empty
// text gives one empty piece rather than none.
TEST(SplitString, Table) {
  struct Case {
    std::string text;
    std::string delimiters;
    bool skip_empty;
    Strings expected;
  };
  const Case cases[] = {
      {"a//b/", "/", true, {"a", "b"}},
      {"a//b/", "/", false, {"a", "", "b", ""}},
      {"", "/", true, {}},
      {"", "/", false, {""}},
      {"x y\tz", " \t", true, {"x", "y", "z"}},
      {"x \t y", " \t", false, {"x", "", "", "y"}},
      {"/kelpbox_data/u/private/album", "/", true, {"kelpbox_data", "u", "private", "album"}},
      {"one\ntwo\n", "\n", true, {"one", "two"}},
      {"plain", "/", true, {"plain"}},
      {"///", "/", true, {}},
      {"///", "/", false, {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text=\"" + c.text + "\" skip=" + (c.skip_empty ? "1" : "0"));
    EXPECT_EQ(base::fs::split(c.text, c.delimiters, c.skip_empty), c.expected);
  }
}

// A trailing slash counts as an empty last part, so the parent of "/a/b/" is "/a/b" and not "/a".
TEST(PathParts, ParentAndWithinTable) {
  const struct {
    const char* path;
    const char* parent;
  } parents[] = {{"/a/b/c.jpg", "/a/b"}, {"/name", "/"}, {"name", "."}, {"a/b", "a"}, {"/a/b/", "/a/b"}, {"", "."}};
  for (const auto& c : parents) EXPECT_EQ(base::fs::parent_of(c.path), c.parent) << c.path;

  // Containment goes by whole components: "/a/bc" shares the characters of "/a/b" but lies outside
  // it. An empty outer path holds only the empty path.
  const struct {
    const char* inner;
    const char* outer;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},
      {"/a/b/c", "/a/b/", true},
      {"/a/b", "/", true},
      {"/x", "", false},
      {"", "", true},
      {"/media/disk2", "/media/disk", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::fs::is_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

TEST(MakeFolders, EveryComponentIsAFolder) {
  struct Case {
    Strings before;    // folders made first
    std::string path;  // relative to the temporary root
    Strings after;     // the whole tree afterwards
  };
  // The last component becomes a folder even when it looks like a file name. "a/../b" leaves "a"
  // behind as well, because the components are made as written and not simplified first.
  const Case cases[] = {
      {{}, "a/b/c.txt", {"a", "a/b", "a/b/c.txt"}},
      {{"a"}, "a/b", {"a", "a/b"}},
      {{}, "a/b.c/d", {"a", "a/b.c", "a/b.c/d"}},
      {{"a", "a/b.c"}, "a/b.c/d", {"a", "a/b.c", "a/b.c/d"}},
      {{}, "a//b///c", {"a", "a/b", "a/b/c"}},
      {{}, "a/b/", {"a", "a/b"}},
      {{}, "a/./b", {"a", "a/b"}},
      {{}, "a/../b", {"a", "b"}},
      {{}, "x.y4m", {"x.y4m"}},
      {{}, "tmp/x/a.y4m", {"tmp", "tmp/x", "tmp/x/a.y4m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // mkdir makes a single level, so a case has to list parents before their children.
    for (const std::string& b : c.before) ASSERT_EQ(::mkdir((dir.path + "/" + b).c_str(), 0755), 0);
    std::string full = dir.path + "/" + c.path;
    EXPECT_EQ(base::fs::make_folders(full.c_str()), 0);
    EXPECT_EQ(tree(dir.path), c.after);
    for (const std::string& made : c.after) EXPECT_TRUE(is_dir(dir.path + "/" + made)) << made;
    EXPECT_EQ(base::fs::make_folders(full.c_str()), 0) << "an existing folder is success";
    EXPECT_EQ(tree(dir.path), c.after) << "a second call changes nothing";
  }
}

TEST(MakeFolders, NullEmptyAndBlockedPathsFail) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  EXPECT_EQ(base::fs::make_folders(nullptr), -1);
  EXPECT_EQ(base::fs::make_folders(""), -1);
  EXPECT_EQ(tree(dir.path), Strings{});

  // A regular file where a folder should be: nothing is made below it.
  ASSERT_TRUE(touch(dir.path + "/plain"));
  // First the file stands as the last component, then in the middle of the path; both must fail
  // and leave the file alone.
  EXPECT_EQ(base::fs::make_folders((dir.path + "/plain").c_str()), -1);
  EXPECT_EQ(base::fs::make_folders((dir.path + "/plain/sub").c_str()), -1);
  EXPECT_EQ(tree(dir.path), Strings{"plain"});
}

TEST(MakeFolders, AnyLength) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // Grows by one-letter components, so the whole path passes 300 bytes while each name stays far
  // below the limit for a single name.
  std::string deep = dir.path;
  while (deep.size() <= 300) deep += "/d";
  EXPECT_EQ(base::fs::make_folders(deep.c_str()), 0);
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  std::string fits = dir.path + "/";
  // Pads the whole path to exactly 255 bytes: with a 21-byte prefix the name gets 234. The prefix
  // must be shorter than 255, or the unsigned subtraction wraps.
  fits += std::string(255 - fits.size(), 'n');
  ASSERT_EQ(fits.size(), 255u);
  EXPECT_EQ(base::fs::make_folders(fits.c_str()), 0);
  EXPECT_TRUE(is_dir(fits));
}

TEST(IsFolder, Table) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string r = dir.path;
  ASSERT_EQ(::mkdir((r + "/x").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((r + "/x/photo").c_str(), 0755), 0);
  ASSERT_TRUE(touch(r + "/x/file"));
  ASSERT_TRUE(touch(r + "/plain"));
  ASSERT_EQ(::symlink((r + "/x").c_str(), (r + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((r + "/plain").c_str(), (r + "/file_link").c_str()), 0);
  // "x" holds no entry named "x", so this path is missing from its second added component on and
  // must answer false.
  std::string long_path = r;
  while (long_path.size() <= 260) long_path += "/x";

  struct Case {
    std::string path;
    bool expected;
  };
  const Case cases[] = {
      {"", false},
      {"photo.jpg", false},
      {r + "/x/photo.jpg", false},  // the path itself is the folder asked about
      {r + "/y/photo.jpg", false},
      {r + "/x/photo", true},
      {r + "/x/other", false},
      {r + "/x/file", false},  // a regular file is no folder
      {r + "/plain/photo.jpg", false},
      {r + "/x", true},
      {r + "/link", true},  // links are followed
      {r + "/file_link", false},
      {long_path, false},
  };
  // Null is tried outside the table because a std::string cannot hold it.
  EXPECT_FALSE(base::fs::is_folder(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(base::fs::is_folder(c.path.c_str()), c.expected);
  }
}

struct Seen {
  std::string path;
  Strings names;
  // Once false it stays false, so one wrong length among many entries is still seen.
  bool lengths_match = true;
};

// The callback for list_folder; user_data must point to a Seen. The path is overwritten on each
// call, while names pile up.
void collect(void* user_data, const char* path, const char* name, int name_len) {
  Seen* seen = static_cast<Seen*>(user_data);
  seen->path = path;
  seen->names.emplace_back(name);
  if (static_cast<size_t>(name_len) != std::string(name).size()) seen->lengths_match = false;
}

TEST(ListFolder, EntriesFilesFoldersAndHidden) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_TRUE(touch(dir.path + "/a.jpg"));
  ASSERT_TRUE(touch(dir.path + "/.hidden"));
  ASSERT_TRUE(touch(dir.path + "/.DS_Store"));
  ASSERT_EQ(::mkdir((dir.path + "/sub").c_str(), 0755), 0);

  Seen seen;
  // Four entries were made and three count: ".DS_Store" is left out, but other hidden names are
  // reported.
  EXPECT_EQ(base::fs::list_folder(dir.path.c_str(), &seen, collect), 3);
  std::sort(seen.names.begin(), seen.names.end());
  EXPECT_EQ(seen.names, (Strings{".hidden", "a.jpg", "sub"}));
  EXPECT_EQ(seen.path, dir.path);
  EXPECT_TRUE(seen.lengths_match);

  EXPECT_EQ(base::fs::list_folder(dir.path.c_str(), nullptr, nullptr), 3) << "an empty callback only counts";
}

TEST(ListFolder, EdgeCases) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_TRUE(touch(dir.path + "/.DS_Store"));
  Seen seen;
  // A folder with nothing to report answers 0, which callers can tell from the -1 of a folder that
  // cannot be listed.
  EXPECT_EQ(base::fs::list_folder(dir.path.c_str(), &seen, collect), 0);
  EXPECT_TRUE(seen.names.empty());
  EXPECT_EQ(base::fs::list_folder((dir.path + "/missing").c_str(), &seen, collect), -1);
  EXPECT_EQ(base::fs::list_folder(nullptr, &seen, collect), -1);
  EXPECT_TRUE(seen.names.empty());
}

TEST(FirstFileName, FirstReportableEntry) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string folder = dir.path + "/raw";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(touch(folder + "/.DS_Store"));
  // A marker value: the two failing calls below must leave the caller's string as it was.
  std::string name = "unchanged";
  EXPECT_EQ(base::fs::first_entry_name_under(dir.path.c_str(), folder.c_str(), name), -1);
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(base::fs::first_entry_name_under(dir.path.c_str(), (folder + "/missing").c_str(), name), -1);
  EXPECT_EQ(name, "unchanged");

  ASSERT_TRUE(touch(folder + "/IMG_0001.HEIC"));
  EXPECT_EQ(base::fs::first_entry_name_under(dir.path.c_str(), folder.c_str(), name), 0);
  EXPECT_EQ(name, "IMG_0001.HEIC");
}

TEST(TfopenTstat, CloseOnExecAndPlainResults) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/f.bin";
  // The order matters, as all modes share one file: "wb" writes 3 bytes, "w+" empties it and
  // writes 3, "ab" adds 3, which makes the 6 checked below.
  for (const char* mode : {"wb", "w+", "ab", "rb", "re"}) {
    SCOPED_TRACE(mode);
    FILE* f = base::fs::open_file(path.c_str(), mode);
    ASSERT_NE(f, nullptr);
    int flags = fcntl(fileno(f), F_GETFD);
    // A failed fcntl answers -1, which has every bit set and would pass the flag test alone.
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC));
    if (mode[0] != 'r') {
      EXPECT_GE(std::fputs("abc", f), 0);
    }
    std::fclose(f);
  }
  struct stat st;
  ASSERT_EQ(base::fs::stat_path(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6) << "w+ truncated what wb wrote, ab appended";
  EXPECT_TRUE(S_ISREG(st.st_mode));

  EXPECT_EQ(base::fs::stat_path((dir.path + "/missing").c_str(), &st), -1);
  // errno is looked at right after the call that set it, before another call can change it.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(base::fs::open_file((dir.path + "/missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(base::fs::open_file(nullptr, "rb"), nullptr);
  EXPECT_EQ(base::fs::stat_path(nullptr, &st), -1);

  // 300 bytes in one name is more than the 255 that common Linux file systems allow.
  std::string too_long = dir.path + "/" + std::string(300, 'l');
  EXPECT_EQ(base::fs::open_file(too_long.c_str(), "wb"), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(exists(too_long));
}

}  // namespace
