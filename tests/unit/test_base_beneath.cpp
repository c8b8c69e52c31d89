// Opening beneath a folder without following links. Every case runs the way
// this process's kernel offers: through openat2 where it has it, and, in the
// ctest entry WithoutOpenat2.OpenBeneath, which runs this program under
// tests/tools/without_openat2 (openat2 answers ENOSYS there), through the walk.
// One more case takes openat2 away in a child process after open_beneath has
// seen it work.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/owners.h"
#include "tests/support/temp_dir.h"

using namespace tavri;

namespace {

using Strings = std::vector<std::string>;

// <t>/top holds the folder tree the cases open beneath; <t>/outside/secret is
// what a link would lead to.
struct Tree {
  TempDir t{"tavri-beneath"};
  std::string top;
  std::string outside;
  bool ok = false;

  Tree() {
    if (t.path.empty()) return;
    top = t.path + "/top";
    outside = t.path + "/outside";
    make_dirs(top + "/a/b");
    make_dirs(outside);
    ok = write_file(top + "/a/f", "F") && write_file(top + "/a/b/g", "G") && write_file(outside + "/secret", "S") &&
         ::symlink("a/f", (top + "/lnk_file").c_str()) == 0 &&
         ::symlink((outside + "/secret").c_str(), (top + "/lnk_out").c_str()) == 0 &&
         ::symlink("a", (top + "/lnk_dir").c_str()) == 0 && ::symlink("../..", (top + "/a/up").c_str()) == 0 &&
         ::symlink((outside + "/made").c_str(), (top + "/dangling").c_str()) == 0 &&
         ::symlink(outside.c_str(), (top + "/a/lnk_outside_dir").c_str()) == 0;
  }
};

struct Case {
  const char* rel;
  int flags;
  int err;              // 0: opens
  const char* content;  // read back when it opens for reading; null: not read
};

const Case kCases[] = {
    {"a/f", O_RDONLY, 0, "F"},
    {"a/b/g", O_RDONLY, 0, "G"},
    {"./a//f", O_RDONLY, 0, "F"},
    {"a/b/../f", O_RDONLY, 0, "F"},
    {"a/./b/./g", O_RDONLY, 0, "G"},
    {".", O_RDONLY | O_DIRECTORY, 0, nullptr},
    {"a/..", O_PATH, 0, nullptr},
    {"a/b", O_PATH | O_DIRECTORY, 0, nullptr},
    {"a/new", O_WRONLY | O_CREAT | O_EXCL, 0, nullptr},
    // Links, wherever on the path, to inside or outside.
    {"lnk_file", O_RDONLY, ELOOP, nullptr},
    {"lnk_out", O_RDONLY, ELOOP, nullptr},
    {"lnk_out", O_PATH, ELOOP, nullptr},
    {"lnk_dir", O_PATH, ELOOP, nullptr},
    {"lnk_dir", O_RDONLY | O_DIRECTORY, ELOOP, nullptr},
    {"lnk_dir/f", O_RDONLY, ELOOP, nullptr},
    {"a/up/outside/secret", O_RDONLY, ELOOP, nullptr},
    {"a/lnk_outside_dir/secret", O_RDONLY, ELOOP, nullptr},
    {"a/lnk_outside_dir/x", O_WRONLY | O_CREAT, ELOOP, nullptr},
    {"dangling", O_WRONLY | O_CREAT, ELOOP, nullptr},
    {"lnk_out", O_WRONLY | O_TRUNC, ELOOP, nullptr},
    // Leaving the folder.
    {"../outside/secret", O_RDONLY, EXDEV, nullptr},
    {"a/../../outside/secret", O_RDONLY, EXDEV, nullptr},
    {"..", O_PATH, EXDEV, nullptr},
    {"/etc/passwd", O_RDONLY, EXDEV, nullptr},
    // Plain misses.
    {"missing", O_RDONLY, ENOENT, nullptr},
    {"a/missing/x", O_RDONLY, ENOENT, nullptr},
    {"", O_RDONLY, ENOENT, nullptr},
    {"a/f/x", O_RDONLY, ENOTDIR, nullptr},
    {"a/f/", O_RDONLY, ENOTDIR, nullptr},
};

std::string read_all(int fd) {
  std::string out;
  char piece[64];
  ssize_t n;
  while ((n = ::read(fd, piece, sizeof piece)) > 0) out.append(piece, static_cast<size_t>(n));
  return out;
}

// Runs every case on a fresh tree; the descriptions of the cases that went
// wrong (empty when all went right).
Strings run_cases() {
  Strings wrong;
  for (const Case& c : kCases) {
    Tree tree;
    if (!tree.ok) return {"tree not made"};
    base::UniqueFd top(::open(tree.top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    errno = 0;
    base::UniqueFd fd(base::fs::open_beneath(top.get(), c.rel, c.flags, 0600));
    const int err = fd.valid() ? 0 : errno;
    std::string what = std::string("\"") + c.rel + "\": ";
    if (err != c.err) {
      wrong.push_back(what + "errno " + std::to_string(err) + " (" + std::strerror(err) + "), expected " +
                      std::to_string(c.err));
      continue;
    }
    if (fd.valid()) {
      int fdflags = fcntl(fd.get(), F_GETFD);
      if (fdflags < 0 || (fdflags & FD_CLOEXEC) == 0) wrong.push_back(what + "not close-on-exec");
      if (c.content != nullptr && read_all(fd.get()) != c.content) wrong.push_back(what + "wrong content");
    }
    // Nothing a link leads to was made or changed.
    if (names_in(tree.outside) != Strings{"secret"} || read_file(tree.outside + "/secret") != "S") {
      wrong.push_back(what + "the outside folder changed");
    }
  }
  return wrong;
}

std::string joined(const Strings& s) {
  std::string out;
  for (const std::string& x : s) out += x + "\n";
  return out;
}

bool kernel_has_openat2() {
  long fd = syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return !(fd < 0 && errno == ENOSYS);
}

// Set by the ctest entry that runs this program under without_openat2.
bool walk_expected() { return std::getenv("TAVRI_TEST_WITHOUT_OPENAT2") != nullptr; }

// open_beneath goes the way the kernel offers, and under without_openat2 the
// kernel offers no openat2, so the cases there cannot pass through it.
void expect_the_kernels_way() {
  if (walk_expected()) {
    ASSERT_FALSE(kernel_has_openat2()) << "TAVRI_TEST_WITHOUT_OPENAT2 is set, but openat2 answers";
  }
  ASSERT_EQ(base::fs::openat2_usable(), kernel_has_openat2());
}

TEST(OpenBeneath, TakesTheWayTheKernelOffers) {
  if (!walk_expected() && !kernel_has_openat2()) {
    GTEST_SKIP() << "this kernel has no openat2: only the walk is tested";
  }
  ASSERT_NO_FATAL_FAILURE(expect_the_kernels_way());
  EXPECT_EQ(base::fs::openat2_usable(), !walk_expected());
}

TEST(OpenBeneath, Table) {
  ASSERT_NO_FATAL_FAILURE(expect_the_kernels_way());
  Strings wrong = run_cases();
  EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

// open_beneath has seen openat2 work, then a seccomp filter makes it answer
// ENOSYS: every call falls back to the walk. The child process exits with the
// number of wrong cases (100 when the filter could not be set).
TEST(OpenBeneath, TableWhenOpenat2GoesAfterTheProbe) {
  if (!kernel_has_openat2()) GTEST_SKIP() << "this kernel has no openat2 to take away";
  ASSERT_TRUE(base::fs::openat2_usable());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0 ||
        kernel_has_openat2() || !base::fs::openat2_usable()) {
      _exit(100);
    }
    Strings wrong = run_cases();
    for (const std::string& w : wrong) fprintf(stderr, "%s\n", w.c_str());
    _exit(static_cast<int>(std::min<size_t>(wrong.size(), 99)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "cases wrong once openat2 went (100: no seccomp filter)";
}

// The path forms: `top` opened as given, the rest beneath it.
class UnderTop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(expect_the_kernels_way());
    ASSERT_TRUE(tree_.ok);
    top_ = tree_.top;
  }
  std::string at(const std::string& rel) const { return top_ + "/" + rel; }

  Tree tree_;
  std::string top_;
};

TEST_F(UnderTop, StatAndKinds) {
  const char* top = top_.c_str();
  struct Row {
    std::string path;
    int err;  // of stat_under; 0: found
    bool folder;
    bool file;
  };
  const Row rows[] = {
      {top_, 0, true, false},
      {top_ + "/", 0, true, false},
      {at("a"), 0, true, false},
      {at("a/f"), 0, false, true},
      {at("lnk_file"), ELOOP, false, false},
      {at("lnk_dir"), ELOOP, false, false},
      {at("lnk_dir/f"), ELOOP, false, false},
      {at("a/lnk_outside_dir/secret"), ELOOP, false, false},
      {at("missing"), ENOENT, false, false},
      {tree_.outside + "/secret", EXDEV, false, false},
      {top_ + "x/a/f", EXDEV, false, false},  // a sibling whose name starts like top
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    struct stat st;
    errno = 0;
    int rc = base::fs::stat_under(top, r.path.c_str(), &st);
    EXPECT_EQ(rc == 0 ? 0 : errno, r.err);
    EXPECT_EQ(base::fs::is_folder_under(top, r.path.c_str()), r.folder);
    EXPECT_EQ(base::fs::is_file_under(top, r.path.c_str()), r.file);
  }
  // The top itself may be reached through a link: that is where the user keeps the store.
  const std::string linked_top = tree_.t.path + "/top_link";
  ASSERT_EQ(::symlink(top, linked_top.c_str()), 0);
  EXPECT_TRUE(base::fs::is_file_under(linked_top.c_str(), (linked_top + "/a/f").c_str()));
  EXPECT_EQ(base::fs::open_under(nullptr, top, O_PATH), -1);
  EXPECT_EQ(base::fs::open_under(top, nullptr, O_PATH), -1);
}

TEST_F(UnderTop, ListingsLeaveLinksOut) {
  const char* top = top_.c_str();
  ASSERT_TRUE(write_file(at("a/.DS_Store"), ""));
  Strings names;
  auto collect = [](void* ud, const char*, const char* name, int len) {
    static_cast<Strings*>(ud)->emplace_back(name, static_cast<size_t>(len));
  };
  EXPECT_EQ(base::fs::list_folder_under(top, top, &names, collect), 1);
  EXPECT_EQ(names, Strings{"a"}) << "the links beside it are not listed";
  names.clear();
  EXPECT_EQ(base::fs::list_folder_under(top, at("a").c_str(), &names, collect), 2);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"b", "f"}));
  EXPECT_EQ(base::fs::list_folder_under(top, at("lnk_dir").c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(base::fs::list_folder_under(top, at("a/lnk_outside_dir").c_str(), nullptr, nullptr), -1);

  Strings folders;
  EXPECT_EQ(base::fs::list_subfolders_under(top, top, folders, true), 0);
  EXPECT_EQ(folders, Strings{"a"});
  folders.clear();
  EXPECT_EQ(base::fs::list_subfolders_under(top, at("lnk_dir").c_str(), folders, true), -1);
  EXPECT_TRUE(folders.empty());

  // The first entry of a folder whose only entries are links: none.
  make_dirs(at("only_links"));
  ASSERT_EQ(::symlink((tree_.outside + "/secret").c_str(), at("only_links/IMG_1.jpg").c_str()), 0);
  std::string first = "unchanged";
  EXPECT_EQ(base::fs::first_entry_name_under(top, at("only_links").c_str(), first), -1);
  EXPECT_EQ(first, "unchanged");
  ASSERT_TRUE(write_file(at("only_links/IMG_2.jpg"), "x"));
  EXPECT_EQ(base::fs::first_entry_name_under(top, at("only_links").c_str(), first), 0);
  EXPECT_EQ(first, "IMG_2.jpg");
  EXPECT_EQ(base::fs::open_folder_under(top, at("lnk_dir").c_str()), nullptr);
}

TEST_F(UnderTop, MakeFoldersStopsAtALink) {
  const char* top = top_.c_str();
  EXPECT_EQ(base::fs::make_folders_under(top, at("n1/n2/n3").c_str()), 0);
  EXPECT_TRUE(base::fs::is_folder_under(top, at("n1/n2/n3").c_str()));
  EXPECT_EQ(base::fs::make_folders_under(top, at("n1/n2/n3").c_str()), 0) << "an existing folder is success";
  errno = 0;
  EXPECT_EQ(base::fs::make_folders_under(top, at("a/lnk_outside_dir/raw").c_str()), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(base::fs::make_folders_under(top, at("dangling/raw").c_str()), -1);
  EXPECT_EQ(base::fs::make_folders_under(top, at("a/f/raw").c_str()), -1);
  EXPECT_EQ(names_in(tree_.outside), Strings{"secret"}) << "nothing made through a link";
}

TEST_F(UnderTop, RenameReplacesALinkAndTempFilesStayInside) {
  const char* top = top_.c_str();
  char tmpl[512];
  snprintf(tmpl, sizeof tmpl, "%s/a/.upload-XXXXXX", top);
  base::UniqueFd fd(base::fs::make_temp_under(top, tmpl));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(std::string(tmpl).find("XXXXXX"), std::string::npos);
  struct stat st;
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::write(fd.get(), "NEW", 3), 3);
  fd.reset();

  // The upload's target is a link to the outside file: the rename replaces the link.
  ASSERT_EQ(::symlink((tree_.outside + "/secret").c_str(), at("a/b/photo.jpg").c_str()), 0);
  ASSERT_EQ(base::fs::rename_under(top, tmpl, at("a/b/photo.jpg").c_str()), 0);
  ASSERT_EQ(::lstat(at("a/b/photo.jpg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(at("a/b/photo.jpg")), "NEW");
  EXPECT_EQ(read_file(tree_.outside + "/secret"), "S");

  // A folder on the way that is a link: no temporary, no rename, no unlink there.
  char out_tmpl[512];
  snprintf(out_tmpl, sizeof out_tmpl, "%s/a/lnk_outside_dir/.upload-XXXXXX", top);
  errno = 0;
  EXPECT_EQ(base::fs::make_temp_under(top, out_tmpl), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(base::fs::rename_under(top, at("a/f").c_str(), at("a/lnk_outside_dir/f").c_str()), -1);
  EXPECT_EQ(base::fs::unlink_under(top, at("a/lnk_outside_dir/secret").c_str()), -1);
  EXPECT_EQ(names_in(tree_.outside), Strings{"secret"});
  EXPECT_EQ(read_file(tree_.outside + "/secret"), "S");

  // unlink of a link removes the link itself.
  EXPECT_EQ(base::fs::unlink_under(top, at("lnk_out").c_str()), 0);
  EXPECT_NE(::lstat(at("lnk_out").c_str(), &st), 0);
  EXPECT_EQ(read_file(tree_.outside + "/secret"), "S");
  char bad[] = "no-xs";
  EXPECT_EQ(base::fs::make_temp_under(top, bad), -1);
}

}  // namespace
