// Moving the library to a new album root (host/library_move.h): a rename on
// one file system, a verified copy across two (tmpfs to disk), a move killed
// midway and continued, the states a cut-short move leaves, and the
// catalogue's rows going with the files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <climits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "host/app_paths.h"
#include "host/backup_activity.h"
#include "host/catalogue_service.h"
#include "host/library_move.h"
#include "store/catalogue.h"
#include "store/library_marker.h"
#include "tests/support/temp_dir.h"

using namespace tavri;

namespace {

// The application data folder (journal, catalogues) of every test here.
class AppDataEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (dir_.path + "/data").c_str(), 1), 0);
    QCoreApplication::setApplicationName("tavri-assistant");
    make_dirs(host::app_data_folder());
  }

 private:
  TempDir dir_{"tavri-move-appdata"};
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new AppDataEnv);

// A folder on the tmpfs of /dev/shm, removed with its content.
struct ShmDir {
  ShmDir() {
    char templ[] = "/dev/shm/tavri-move-XXXXXX";
    if (::mkdtemp(templ) != nullptr) path = templ;
  }
  ~ShmDir() {
    if (!path.empty()) remove_tree(path);
  }
  std::string path;
};

dev_t device_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

std::string md5_of_file(const std::string& path) {
  char hex[33] = {};
  return base::fs::file_md5(path.c_str(), hex) == 0 ? hex : "";
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) ^ (i >> 9));
  return s;
}

// Every regular file below `dir`, by path relative to it, with its digest.
void digests_below(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
  for (const std::string& name : names_in(dir + rel)) {
    const std::string child = rel + "/" + name;
    struct stat st;
    if (::lstat((dir + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      digests_below(dir, child, out);
    } else if (child != "/.tavri-library") {
      (*out)[child.substr(1)] = md5_of_file(dir + child);
    }
  }
}
std::map<std::string, std::string> digests_below(const std::string& dir) {
  std::map<std::string, std::string> out;
  digests_below(dir, "", &out);
  return out;
}

// A library of `files` raw files (and a thumbnail for every fourth) in four
// albums of two users under <root>/kelpbox_data, their catalogue rows in the
// root's catalogue, and `big` bytes in one more video when not 0.
struct Library {
  std::string root;
  std::string id = store::new_library_id();    // the library's, in its marker
  std::map<std::string, std::string> digests;  // relative path -> md5
  int raw_files = 0;

  std::string catalogue() const { return host::catalogue_path(id); }

  void make(const std::string& root_dir, int files, size_t big = 0) {
    root = root_dir;
    const std::string data = root + "/kelpbox_data";
    make_dirs(data);
    ASSERT_EQ(store::write_library_marker(data, id), 0);
    const char* users[] = {"alice", "bob"};
    for (int i = 0; i < files; ++i) {
      const std::string album =
          std::string(users[i % 2]) + "/" + (i % 3 == 0 ? "public" : "private") + "/Album " + std::to_string(i % 4);
      const std::string name = "IMG_" + std::to_string(1000 + i) + ".jpg";
      ASSERT_TRUE(write_file(data + "/" + album + "/raw/" + name, pattern(1000 + 37 * i, i)));
      ++raw_files;
      if (i % 4 == 0) {
        ASSERT_TRUE(write_file(data + "/" + album + "/thumb/" + name + ".jpg", pattern(300, -i)));
      }
    }
    if (big > 0) {
      ASSERT_TRUE(write_file(data + "/alice/private/Album 1/raw/VID_big.mp4", pattern(big, 99)));
      ++raw_files;
    }
    ASSERT_TRUE(write_file(data + "/alice/flist/private/Album 1.txt", "IMG_1001.jpg,0,1037\n"));
    digests = digests_below(data);
    record_rows();
  }

  // Rows for every raw file, as the catalogue has them after a reconciliation.
  void record_rows() {
    const std::string data = root + "/kelpbox_data";
    std::string why;
    auto cat = store::Catalogue::open(catalogue(), data, &why);
    ASSERT_TRUE(cat) << why;
    for (const auto& d : digests) {
      store::FileKey key;
      if (!store::key_of_path(data, data + "/" + d.first, &key)) {
        continue;
      }
      struct stat st;
      ASSERT_EQ(::stat((data + "/" + d.first).c_str(), &st), 0);
      cat->record_digest(key, store::facts_of(st), d.second, -1, 1000);
    }
    store::BackupRecord b;
    b.user = "alice";
    b.first_ms = 100;
    b.last_ms = 200;
    b.files = 3;
    cat->add_backup(b);
    ASSERT_EQ(cat->flush(), 0);
  }
};

void expect_moved_whole(const Library& lib, const std::string& to_root) {
  EXPECT_EQ(digests_below(to_root + "/kelpbox_data"), lib.digests) << "every file there, each with its digest";
  EXPECT_FALSE(base::fs::is_folder((lib.root + "/kelpbox_data").c_str())) << "the old data folder is gone";
  host::MoveJournal j;
  EXPECT_FALSE(host::read_move_journal(&j)) << "the journal is removed";
}

// The library's catalogue knows every moved raw file with its facts at the
// new place: its reconciliation would take no digest again. The new data
// folder carries the library's marker.
void expect_rows_at(const Library& lib, const std::string& to_root) {
  const std::string data = to_root + "/kelpbox_data";
  std::string id;
  EXPECT_EQ(store::read_library_marker(data, &id), store::MarkerRead::kFound);
  EXPECT_EQ(id, lib.id);
  std::string why;
  auto cat = store::Catalogue::open(lib.catalogue(), data, &why);
  ASSERT_TRUE(cat) << why;
  std::vector<store::CatalogueRow> rows;
  ASSERT_EQ(cat->all_rows(&rows), 0);
  EXPECT_EQ(static_cast<int>(rows.size()), lib.raw_files);
  for (const store::CatalogueRow& row : rows) {
    const std::string path = store::path_of_key(data, row.key);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(store::same_facts(row.facts, store::facts_of(st))) << path;
    EXPECT_EQ(row.md5, md5_of_file(path)) << path;
  }
  std::vector<store::BackupRecord> backups;
  ASSERT_EQ(cat->recent_backups(INT_MAX, &backups), 0);
  ASSERT_EQ(backups.size(), 1u) << "the backup history goes along, once";
  EXPECT_EQ(backups[0].files, 3);
}

bool other_file_system(const std::string& a, const std::string& b) {
  return device_of(a) != 0 && device_of(b) != 0 && device_of(a) != device_of(b);
}

}  // namespace

TEST(LibraryMove, AcrossFileSystemsEveryFileIsCopiedVerifiedAndItsRowCarried) {
  ShmDir shm;
  TempDir disk("tavri-move-disk");
  ASSERT_FALSE(shm.path.empty());
  if (!other_file_system(shm.path, disk.path)) {
    GTEST_SKIP() << "/dev/shm and " << disk.path << " are on one file system: no second file system to move across";
  }
  Library lib;
  lib.make(shm.path + "/old", 200, size_t{20} << 20);
  const std::string to = disk.path + "/new";
  make_dirs(to);

  std::vector<host::MoveProgress> seen;
  const host::MoveReport r = host::move_library(lib.root, to, [&](const host::MoveProgress& p) {
    seen.push_back(p);
    return true;
  });
  ASSERT_EQ(r.outcome, host::MoveReport::Outcome::kDone) << r.error;
  EXPECT_FALSE(r.renamed);
  EXPECT_EQ(r.files_moved, static_cast<int64_t>(lib.digests.size()));
  EXPECT_TRUE(r.left.empty());
  // Raw files have a matching row: only the thumbnails and the list are digested.
  EXPECT_EQ(r.digests_taken, static_cast<int64_t>(lib.digests.size()) - lib.raw_files);
  EXPECT_EQ(r.rows_carried, lib.raw_files);
  expect_moved_whole(lib, to);
  expect_rows_at(lib, to);

  // Progress: totals fixed from the start, counts never going back, and the
  // big file heard of within itself.
  ASSERT_FALSE(seen.empty());
  int64_t files = 0;
  int64_t bytes = 0;
  bool within_big = false;
  for (const host::MoveProgress& p : seen) {
    EXPECT_EQ(p.files_total, static_cast<int64_t>(lib.digests.size()));
    EXPECT_GE(p.files_done, files);
    EXPECT_GE(p.bytes_done, bytes);
    files = p.files_done;
    bytes = p.bytes_done;
    within_big = within_big || (p.current.find("VID_big") != std::string::npos && p.current_done > 0 &&
                                p.current_done < p.current_size);
  }
  EXPECT_EQ(seen.back().files_done, seen.back().files_total);
  EXPECT_EQ(seen.back().bytes_done, seen.back().bytes_total);
  EXPECT_TRUE(within_big);
}

TEST(LibraryMove, OnOneFileSystemTheDataFolderIsRenamedAndTheLibrarysCatalogueKeepsItsRows) {
  TempDir d("tavri-move-same");
  Library lib;
  lib.make(d.path + "/old", 200);
  const std::string to = d.path + "/new";
  // Made by the root change before the move, with the library's marker.
  make_dirs(to + "/kelpbox_data");
  ASSERT_EQ(store::write_library_marker(to + "/kelpbox_data", lib.id), 0);
  struct stat before;
  ASSERT_EQ(::stat((lib.root + "/kelpbox_data/bob/private/Album 1/raw/IMG_1001.jpg").c_str(), &before), 0);

  const host::MoveReport r = host::move_library(lib.root, to, nullptr);
  ASSERT_EQ(r.outcome, host::MoveReport::Outcome::kDone) << r.error;
  EXPECT_TRUE(r.renamed);
  EXPECT_EQ(r.digests_taken, 0);
  struct stat after;
  ASSERT_EQ(::stat((to + "/kelpbox_data/bob/private/Album 1/raw/IMG_1001.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "renamed, not copied";
  expect_moved_whole(lib, to);
  expect_rows_at(lib, to);
}

// Into a data folder that already holds files the move goes file by file,
// still by rename on one file system, and never replaces a file.
TEST(LibraryMove, IntoAFolderWithFilesNothingIsReplaced) {
  TempDir d("tavri-move-merge");
  Library lib;
  lib.make(d.path + "/old", 20);
  const std::string to = d.path + "/new";
  const std::string to_data = to + "/kelpbox_data";
  const std::string same = "bob/private/Album 1/raw/IMG_1001.jpg";
  const std::string other = "alice/private/Album 2/raw/IMG_1002.jpg";
  const std::string newer = "carol/public/Trip/raw/a.jpg";
  ASSERT_TRUE(write_file(to_data + "/" + same, read_file(lib.root + "/kelpbox_data/" + same)));
  ASSERT_TRUE(write_file(to_data + "/" + other, "a different file of that name"));
  ASSERT_TRUE(write_file(to_data + "/" + newer, "already in the new folder"));
  // A copy cut short by a killed run.
  ASSERT_TRUE(write_file(to_data + "/bob/private/Album 1/raw/.move-Ab12Cd", "half"));
  struct stat before;
  ASSERT_EQ(::stat((lib.root + "/kelpbox_data/alice/public/Album 0/raw/IMG_1000.jpg").c_str(), &before), 0);

  const host::MoveReport r = host::move_library(lib.root, to, nullptr);
  ASSERT_EQ(r.outcome, host::MoveReport::Outcome::kDone) << r.error;
  EXPECT_FALSE(r.renamed);
  ASSERT_EQ(r.left, std::vector<std::string>{other});
  EXPECT_EQ(read_file(to_data + "/" + other), "a different file of that name");
  EXPECT_EQ(md5_of_file(lib.root + "/kelpbox_data/" + other), lib.digests[other]) << "kept where it was";
  EXPECT_EQ(read_file(to_data + "/" + newer), "already in the new folder");
  struct stat after;
  ASSERT_EQ(::stat((to_data + "/alice/public/Album 0/raw/IMG_1000.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::map<std::string, std::string> want = lib.digests;
  want.erase(other);
  std::map<std::string, std::string> have = digests_below(to_data);
  EXPECT_EQ(have.count(".move-Ab12Cd"), 0u);
  have.erase(newer);
  have.erase(other);
  EXPECT_EQ(have, want) << "the stale temporary is gone, everything else moved once";
  EXPECT_EQ(digests_below(lib.root + "/kelpbox_data").size(), 1u);
}

// A move killed midway (a child process that SIGKILLs itself from its
// progress function) is continued by the next run: every file ends at the
// destination with its digest, none stays behind, no temporary is left.
TEST(LibraryMove, AMoveKilledMidwayIsContinuedWithNothingLostOrDoubled) {
  ShmDir shm;
  TempDir disk("tavri-move-kill");
  ASSERT_FALSE(shm.path.empty());
  if (!other_file_system(shm.path, disk.path)) {
    GTEST_SKIP() << "/dev/shm and " << disk.path << " are on one file system: no second file system to move across";
  }
  struct Case {
    const char* name;
    int64_t kill_after_files;  // -1: within the big file
  } cases[] = {{"after 80 files", 80}, {"within a large file", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = shm.path + "/" + std::to_string(c.kill_after_files);
    const std::string to = disk.path + "/" + std::to_string(c.kill_after_files);
    Library lib;
    lib.make(from, 200, size_t{24} << 20);
    make_dirs(to);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      host::move_library(from, to, [&](const host::MoveProgress& p) {
        const bool in_big = p.current_done > 0 && p.current_done < p.current_size;
        if ((c.kill_after_files >= 0 && p.files_done >= c.kill_after_files) || (c.kill_after_files < 0 && in_big)) {
          ::raise(SIGKILL);
        }
        return true;
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the mover was killed, not finished";

    host::MoveJournal j;
    ASSERT_TRUE(host::read_move_journal(&j)) << "the journal tells of the move";
    EXPECT_EQ(j.from_root, from);
    EXPECT_EQ(j.to_root, to);
    EXPECT_TRUE(host::move_pending_at_start());
    // Every file is in one place or the other, whole.
    const auto left = digests_below(from + "/kelpbox_data");
    const auto there = digests_below(to + "/kelpbox_data");
    EXPECT_FALSE(left.empty());
    for (const auto& f : lib.digests) {
      const auto a = left.find(f.first);
      const auto b = there.find(f.first);
      EXPECT_TRUE(a != left.end() || b != there.end()) << f.first;
      if (a != left.end()) {
        EXPECT_EQ(a->second, f.second) << f.first;
      }
      if (b != there.end()) {
        EXPECT_EQ(b->second, f.second) << f.first;
      }
    }

    const host::MoveReport r = host::move_library(from, to, nullptr);
    ASSERT_EQ(r.outcome, host::MoveReport::Outcome::kDone) << r.error;
    EXPECT_LT(r.files_moved, static_cast<int64_t>(lib.digests.size())) << "the second run only did the rest";
    expect_moved_whole(lib, to);
    expect_rows_at(lib, to);
  }
}

TEST(LibraryMove, ACancelledMoveWaitsForTheNextRun) {
  TempDir disk("tavri-move-cancel");
  ShmDir shm;
  ASSERT_FALSE(shm.path.empty());
  // Across file systems where there are two, else file by file into a
  // folder that already holds a file: a cancel needs a move of many steps.
  const bool across = other_file_system(shm.path, disk.path);
  const std::string from = (across ? shm.path : disk.path) + "/old";
  const std::string to = disk.path + "/new";
  Library lib;
  lib.make(from, 60);
  ASSERT_TRUE(write_file(to + "/kelpbox_data/zed/private/X/raw/z.jpg", "z"));

  const host::MoveReport r =
      host::move_library(from, to, [](const host::MoveProgress& p) { return p.files_done < 25; });
  ASSERT_EQ(r.outcome, host::MoveReport::Outcome::kCancelled) << r.error;
  EXPECT_EQ(r.files_moved, 25);
  host::MoveJournal j;
  ASSERT_TRUE(host::read_move_journal(&j));
  EXPECT_TRUE(j.cancelled);
  EXPECT_FALSE(host::move_pending_at_start()) << "a move the person stopped is not taken up by itself";
  EXPECT_EQ(digests_below(from + "/kelpbox_data").size() + digests_below(to + "/kelpbox_data").size(),
            lib.digests.size() + 1);

  const host::MoveReport rest = host::move_library(from, to, nullptr);
  ASSERT_EQ(rest.outcome, host::MoveReport::Outcome::kDone) << rest.error;
  auto have = digests_below(to + "/kelpbox_data");
  have.erase("zed/private/X/raw/z.jpg");
  EXPECT_EQ(have, lib.digests);
  EXPECT_FALSE(host::read_move_journal(&j));
}

TEST(LibraryMove, WhatCannotBeAMoveIsRefused) {
  struct {
    const char* from;
    const char* to;
  } cases[] = {
      {"/a/root", "/a/root"},
      {"/a/root", "/a/root/kelpbox_data/x"},
      {"/a/root/kelpbox_data/x", "/a/root"},
      {"relative", "/b"},
      {"/a", ""},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(host::check_move(c.from, c.to, &why), -1) << c.from << " -> " << c.to;
    EXPECT_FALSE(why.empty());
  }
  std::string why;
  EXPECT_EQ(host::check_move("/a/root", "/a/root2", &why), 0) << why;
  EXPECT_EQ(host::check_move("/a", "/a/b", &why), 0) << "a new root below the old one, outside its data folder";
}

TEST(LibraryMove, MeasureCountsRegularFilesOnly) {
  TempDir d("tavri-move-measure");
  const std::string data = d.path + "/kelpbox_data";
  ASSERT_TRUE(write_file(data + "/u/private/A/raw/a.jpg", std::string(1500, 'a')));
  ASSERT_TRUE(write_file(data + "/u/private/A/thumb/a.jpg.jpg", std::string(500, 'b')));
  ASSERT_EQ(::symlink("/etc/passwd", (data + "/u/private/A/raw/link.jpg").c_str()), 0);
  const host::LibrarySize s = host::measure_library(data);
  EXPECT_EQ(s.files, 2);
  EXPECT_EQ(s.bytes, 2000);
  EXPECT_EQ(host::measure_library(d.path + "/missing").files, 0);
}

// A file whose bytes changed under an unchanged size and time (a failing
// disk) differs from its catalogue digest: it is moved as it is, and its row
// keeps the digest of what had arrived, so the next check still finds the
// damage instead of the move hiding it.
TEST(LibraryMove, AFileThatDiffersFromItsDigestMovesAsItIsAndStaysMarked) {
  ShmDir shm;
  TempDir disk("tavri-move-rot");
  ASSERT_FALSE(shm.path.empty());
  if (!other_file_system(shm.path, disk.path)) {
    GTEST_SKIP() << "/dev/shm and " << disk.path << " are on one file system: no second file system to move across";
  }
  Library lib;
  lib.make(shm.path + "/old", 12);
  const std::string rel = "alice/public/Album 0/raw/IMG_1000.jpg";
  const std::string path = lib.root + "/kelpbox_data/" + rel;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 10), 1);
    ::close(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  const std::string rotten = md5_of_file(path);
  ASSERT_NE(rotten, lib.digests[rel]);
  const std::string to = disk.path + "/new";
  make_dirs(to);

  const host::MoveReport r = host::move_library(lib.root, to, nullptr);
  ASSERT_EQ(r.outcome, host::MoveReport::Outcome::kDone) << r.error;
  EXPECT_EQ(md5_of_file(to + "/kelpbox_data/" + rel), rotten) << "the bytes as they were";
  std::string why;
  auto cat = store::Catalogue::open(lib.catalogue(), to + "/kelpbox_data", &why);
  ASSERT_TRUE(cat) << why;
  store::CatalogueRow row;
  ASSERT_TRUE(cat->find({"alice", "public", "Album 0", "IMG_1000.jpg"}, &row));
  EXPECT_EQ(row.md5, lib.digests[rel]) << "the digest of what arrived, not of the changed bytes";
}

namespace {

// A tmpfs of `megabytes` at a folder of its own, in a mount namespace of this
// process's own (nothing outside sees it). Empty path when it cannot be made
// (not root, or no namespaces here).
struct SmallDisk {
  explicit SmallDisk(int megabytes) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string at = dir.path + "/disk";
    make_dirs(at);
    const std::string size = "size=" + std::to_string(megabytes) + "m";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) == 0) path = at;
  }
  ~SmallDisk() {
    if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
  TempDir dir{"tavri-move-small"};
  std::string path;
};

// The keys (as relative paths) of a root's catalogue rows, and whether any
// carries a removal mark.
// The rows the library's catalogue `catalogue` holds for the data folder of
// `root`, as relative paths.
std::set<std::string> rows_of(const std::string& catalogue, const std::string& root, bool* any_removed) {
  const std::string data = root + "/kelpbox_data";
  std::set<std::string> out;
  std::string why;
  auto cat = store::Catalogue::open(catalogue, data, &why);
  if (!cat) return out;
  std::vector<store::CatalogueRow> rows;
  cat->all_rows(&rows);
  for (const store::CatalogueRow& r : rows) {
    out.insert(store::path_of_key(data, r.key).substr(data.size() + 1));
    if (r.removed_ms != 0) *any_removed = true;
  }
  return out;
}

// The photos and videos below a root's data folder, as relative paths.
std::set<std::string> raw_files_of(const std::string& root) {
  std::set<std::string> out;
  for (const auto& f : digests_below(root + "/kelpbox_data")) {
    if (f.first.find("/raw/") != std::string::npos) out.insert(f.first);
  }
  return out;
}

// Every file of `lib` is in exactly one of the two roots with its digest,
// and the library's catalogue knows exactly each folder's own photos and
// videos, none marked removed: no reconciliation would report a file removed.
void expect_each_file_once(const Library& lib, const std::string& a, const std::string& b) {
  const auto in_a = digests_below(a + "/kelpbox_data");
  const auto in_b = digests_below(b + "/kelpbox_data");
  for (const auto& f : lib.digests) {
    if (f.first.find("/raw/") == std::string::npos) continue;
    const bool at_a = in_a.count(f.first) != 0;
    const bool at_b = in_b.count(f.first) != 0;
    EXPECT_NE(at_a, at_b) << f.first << ": in exactly one folder";
    EXPECT_EQ(at_a ? in_a.at(f.first) : at_b ? in_b.at(f.first) : "", f.second) << f.first;
  }
  for (const std::string& root : {a, b}) {
    bool removed = false;
    EXPECT_EQ(rows_of(lib.catalogue(), root, &removed), raw_files_of(root))
        << root << ": the catalogue knows what is there";
    EXPECT_FALSE(removed) << root;
  }
}

}  // namespace

// Into a file system too small the move is refused before anything is
// written: the message gives the free space and what the albums need.
TEST(LibraryMoveRoom, TooLittleRoomRefusesBeforeAByteMoves) {
  SmallDisk small(3);
  if (small.path.empty()) GTEST_SKIP() << "no private tmpfs here (needs root and mount namespaces)";
  TempDir d("tavri-move-room");
  Library lib;
  lib.make(d.path + "/old", 40, size_t{6} << 20);
  const std::string to = small.path + "/new";
  make_dirs(to);
  const host::LibrarySize size = host::measure_library(lib.root + "/kelpbox_data");
  EXPECT_EQ(size.media_files, lib.raw_files) << "photos and videos only";
  EXPECT_EQ(size.rebuilt_files, 11) << "the thumbnails and the file list";
  struct statvfs v;
  ASSERT_EQ(::statvfs(to.c_str(), &v), 0);
  const int64_t free = static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);

  std::string why;
  EXPECT_EQ(host::check_room(lib.root, to, &why), -1);
  const host::MoveReport r = host::move_library(lib.root, to, nullptr);
  EXPECT_EQ(r.outcome, host::MoveReport::Outcome::kFailed);
  EXPECT_EQ(r.error, "The new folder has room for " + host::format_size(free).toStdString() + "; the albums need " +
                         host::format_size(size.bytes - size.rebuilt_bytes).toStdString());
  EXPECT_NE(r.error.find(" MB; the albums need "), std::string::npos) << r.error;
  EXPECT_EQ(r.error, why);
  EXPECT_EQ(digests_below(lib.root + "/kelpbox_data"), lib.digests) << "nothing moved";
  EXPECT_TRUE(names_in(to).empty()) << "nothing written at the new folder";
  host::MoveJournal j;
  EXPECT_FALSE(host::read_move_journal(&j)) << "no journal for a move that never began";
}

// A move whose new file system fills up midway (another program writes
// there) fails with every file in one place, known to that place's catalogue
// and to no other; it can then be finished, or moved back, every digest the
// same and no file ever reported removed.
TEST(LibraryMoveRoom, AMoveThatFailsMidwayIsFinishedOrMovedBack) {
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "moved back" : "finished");
    SmallDisk small(40);
    if (small.path.empty()) GTEST_SKIP() << "no private tmpfs here (needs root and mount namespaces)";
    TempDir d("tavri-move-fill");
    Library lib;
    lib.make(d.path + "/old", 120, size_t{3} << 20);
    // A photo cut short under its own time: damage the move keeps marked.
    const std::string cut = "bob/private/Album 1/raw/IMG_1001.jpg";
    {
      const std::string path = lib.root + "/kelpbox_data/" + cut;
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      ASSERT_EQ(::truncate(path.c_str(), 100), 0);
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      lib.digests[cut] = md5_of_file(path);
    }
    const std::string to = small.path + "/new";
    make_dirs(to);
    const std::string filler = small.path + "/filler";
    bool filled = false;
    const host::MoveReport r = host::move_library(lib.root, to, [&](const host::MoveProgress& p) {
      if (p.files_done >= 50 && !filled) {
        filled = true;
        // Fills the disk: the next copy runs out of room.
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(1 << 20, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
      }
      return true;
    });
    ASSERT_EQ(r.outcome, host::MoveReport::Outcome::kFailed);
    EXPECT_NE(r.error.find("No space left"), std::string::npos) << r.error;
    EXPECT_GT(r.files_moved, 0);
    EXPECT_GT(r.rows_forgotten, 0);
    host::MoveJournal j;
    ASSERT_TRUE(host::read_move_journal(&j));
    EXPECT_TRUE(j.failed);
    EXPECT_FALSE(j.error.empty());
    EXPECT_FALSE(host::move_pending_at_start()) << "a failed move is not tried again by itself";
    host::MoveJournal offer;
    EXPECT_TRUE(host::move_to_offer(&offer));
    expect_each_file_once(lib, lib.root, to);
    const bool cut_moved = read_file(to + "/kelpbox_data/" + cut).size() == 100;
    ::unlink(filler.c_str());

    std::string from_root;
    std::string to_root;
    host::pending_move_roots(j, back ? host::PendingChoice::kMoveBack : host::PendingChoice::kFinish, &from_root,
                             &to_root);
    const host::MoveReport rest = host::move_library(from_root, to_root, nullptr);
    ASSERT_EQ(rest.outcome, host::MoveReport::Outcome::kDone) << rest.error;
    EXPECT_FALSE(host::read_move_journal(&j));
    EXPECT_EQ(digests_below(to_root + "/kelpbox_data"), lib.digests);
    expect_each_file_once(lib, from_root, to_root);
    std::string why;
    auto cat = store::Catalogue::open(lib.catalogue(), to_root + "/kelpbox_data", &why);
    ASSERT_TRUE(cat) << why;
    store::CatalogueRow row;
    ASSERT_TRUE(cat->find({"bob", "private", "Album 1", "IMG_1001.jpg"}, &row));
    EXPECT_NE(row.facts.size, 100) << "the row keeps the good bytes' size";
    // Handed over once or twice: the damage mark went along.
    if (!back || cut_moved) {
      EXPECT_NE(row.damaged_ms, 0);
    }
  }
}

TEST(LibraryMoveJournal, AnotherRootEndsAWaitingMoveTheSameRootsKeepIt) {
  struct {
    const char* old_root;
    const char* new_root;
    bool kept;
  } cases[] = {
      {"/m/old", "/m/third", false},
      {"/m/new", "/m/old", false},
      {"/m/old", "/m/old", true},
      {"/m/old", "/m/new", true},
  };
  for (const auto& c : cases) {
    host::MoveJournal j;
    j.from_root = "/m/old";
    j.to_root = "/m/new";
    j.failed = true;
    ASSERT_EQ(host::write_move_journal(j), 0);
    host::root_chosen(c.old_root, c.new_root);
    EXPECT_EQ(host::read_move_journal(&j), c.kept) << c.old_root << " -> " << c.new_root;
  }
  host::end_pending_move();
}
