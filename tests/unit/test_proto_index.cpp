// The album index, the start-up scan and the file-list writer, against real
// folders and real media files made with ffmpeg at test time.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "media/media_tools.h"
#include "store/album_index.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upload_fixtures.h"

using namespace tavri;

namespace fs = std::filesystem;

namespace {

// Combines seconds and nanoseconds into one number, the form in which FileRecord::mtime_ns is
// compared below. Returns -1 when the file cannot be examined.
int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Sets the access time as well as the modification time, both to a whole second.
void set_mtime(const std::string& path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// The entries of a folder in the order the system delivers them, without the
// names the listing passes over.
std::vector<std::string> folder_order(const std::string& dir) {
  std::vector<std::string> names;
  // The lambda captures nothing, so the vector travels through the user-data pointer. The name
  // comes with its length and is copied by it.
  base::fs::list_folder(dir.c_str(), &names, [](void* ud, const char*, const char* name, int len) {
    static_cast<std::vector<std::string>*>(ud)->emplace_back(name, static_cast<size_t>(len));
  });
  return names;
}

// A final newline adds no empty line at the end, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

store::FileRecord* find_file(store::AlbumIndex* db, const char* user, const char* access, const char* album,
                             const char* name) {
  // The false keeps the lookup from creating the album, though it still creates the user. Null
  // therefore means that either the album or the file is absent.
  store::AlbumRecord* d = db->find_album(user, access, album, false);
  if (d == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(d->lock);
  auto it = d->files.find(name);
  // The album's lock is released on return, so the pointer relies on the record staying in the
  // index. Callers that may race with an update take the record's own lock.
  return it == d->files.end() ? nullptr : it->second.get();
}

// Looks in the table directly, because find_album would add the user it was asked about.
bool has_user(store::AlbumIndex* db, const char* user) {
  std::lock_guard<std::mutex> g(db->lock);
  return db->users.count(user) == 1;
}

// One album index and the media services that measure into it, per test.
struct Store {
  store::AlbumIndex index;
  media::MediaTools media;
};

}  // namespace

TEST(ProtoIndex, RecordsAreFoundByLastPathComponent) {
  store::AlbumIndex db;
  store::AlbumRecord* album = db.find_album("ann", "private", "Trip", true);
  ASSERT_NE(album, nullptr);

  store::FileRecord* full = db.add_file("ann", "private", "Trip", "/x/y/clip.mov");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(db.add_file("ann", "private", "Trip", "clip.mov"), full);
  EXPECT_EQ(db.add_file("ann", "private", "Trip", "clip.mov/"), full);
  EXPECT_EQ(index_file_count(db, "ann", "private", "Trip"), 1);
  EXPECT_EQ(full->size, 0u);
  EXPECT_EQ(full->duration, store::kUnknownDuration);
  EXPECT_TRUE(full->location.empty());

  for (const char* no_name : {"", "/", "///", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(db.add_file("ann", "private", "Trip", no_name), nullptr);
  }
  EXPECT_EQ(index_file_count(db, "ann", "private", "Trip"), 1);
}

TEST(ProtoIndex, LookupWithoutCreateLeavesOnlyTheUser) {
  store::AlbumIndex db;
  EXPECT_FALSE(has_user(&db, "bob"));
  EXPECT_EQ(db.find_album("bob", "public", "Nope", false), nullptr);
  EXPECT_TRUE(has_user(&db, "bob"));
  EXPECT_EQ(index_file_count(db, "bob", "public", "Nope"), 0);
  EXPECT_EQ(db.find_album("bob", "public", "Nope", false), nullptr);

  store::UserRecord* u = db.add_user("bob");
  EXPECT_EQ(db.add_user("bob"), u);
  EXPECT_TRUE(u->private_dirs.empty());
  EXPECT_TRUE(u->public_dirs.empty());
}

TEST(ProtoIndex, OnlyExactlyPrivateChoosesThePrivateTable) {
  store::AlbumIndex db;
  store::AlbumRecord* priv = db.find_album("cy", "private", "A", true);
  // Each of these spellings, even those differing only by case or a trailing space, lands in the
  // public table. They all name the same album "A" there, which is why both tables end with one
  // entry.
  for (const char* access : {"Private", "public", "", "private ", "PRIVATE"}) {
    SCOPED_TRACE(access);
    store::AlbumRecord* d = db.find_album("cy", access, "A", true);
    EXPECT_NE(d, priv);
    EXPECT_EQ(d, db.find_album("cy", "public", "A", false));
  }
  store::UserRecord* u = db.add_user("cy");
  EXPECT_EQ(u->private_dirs.size(), 1u);
  EXPECT_EQ(u->public_dirs.size(), 1u);
}

TEST(ProtoIndex, ListDirNameGivesFoldersOnlyHiddenIncluded) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  fs::create_directories(t.path + "/a");
  fs::create_directories(t.path + "/.hidden");
  fs::create_directories(t.path + "/with.dot");
  write_file(t.path + "/file.txt", "x");
  // Filled beforehand to show that the listing appends and leaves earlier entries alone: one kept
  // name and three folders make four.
  std::vector<std::string> names = {"kept"};
  ASSERT_EQ(base::fs::list_subfolders(t.path.c_str(), names, true), 0);
  EXPECT_EQ(names.front(), "kept");
  // The system may deliver the folders in any order, so they are compared as a set.
  std::set<std::string> got(names.begin() + 1, names.end());
  EXPECT_EQ(got, (std::set<std::string>{"a", ".hidden", "with.dot"}));
  EXPECT_EQ(names.size(), 4u);

  std::vector<std::string> none;
  EXPECT_EQ(base::fs::list_subfolders((t.path + "/missing").c_str(), none, true), -1);
  EXPECT_EQ(base::fs::list_subfolders(nullptr, none, true), -1);
  EXPECT_TRUE(none.empty());
}

TEST(ProtoIndex, ScanOfAMissingDataFolderFindsNobodyAndLogsItsCost) {
  Store s;
  TempDir t;
  size_t users_before;
  {
    std::lock_guard<std::mutex> g(s.index.lock);
    users_before = s.index.users.size();
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  store::scan_root(s.index, s.media, nullptr, t.path + "/nothing-here");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("scan_root cost: "), std::string::npos) << err;
  EXPECT_NE(err.find(" ms"), std::string::npos) << err;
  std::lock_guard<std::mutex> g(s.index.lock);
  EXPECT_EQ(s.index.users.size(), users_before);
}

TEST(ProtoIndex, ScanRecordsEveryEntryOfRawFoldersWithSizesTimesAndDurations) {
  Store s;
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir t;
  const std::string data = t.path + "/kelpbox_data";
  const std::string raw = data + "/scan-u1/private/Alb/raw";
  write_file(raw + "/.DS_Store", "meta");
  write_file(raw + "/.hidden", "hid");
  write_file(raw + "/photo.jpg", std::string(123, 'p'));
  fs::create_directories(raw + "/sub");
  ASSERT_FALSE(make_mp4(raw, 2.2, "clip.mp4").empty());
  fs::create_directories(data + "/scan-u2/public/Shared/raw");
  write_file(data + "/scan-u2/public/Shared/raw/song.mp3", "not really audio");
  write_file(data + "/stray-file.txt", "not a user");

  testing::internal::CaptureStdout();
  store::scan_root(s.index, s.media, nullptr, t.path);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("sdb add user scan-u1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sdb add user scan-u2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sdb access_dir: " + data + "/scan-u1/private\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sdb access_dir: " + data + "/scan-u1/public\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("stray-file"), std::string::npos) << out;

  store::AlbumIndex* db = &s.index;
  EXPECT_EQ(index_file_count(*db, "scan-u1", "private", "Alb"), 4);
  EXPECT_EQ(find_file(db, "scan-u1", "private", "Alb", ".DS_Store"), nullptr);
  ASSERT_NE(find_file(db, "scan-u1", "private", "Alb", ".hidden"), nullptr);
  ASSERT_NE(find_file(db, "scan-u1", "private", "Alb", "sub"), nullptr);

  store::FileRecord* photo = find_file(db, "scan-u1", "private", "Alb", "photo.jpg");
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->location, "photo.jpg");
  EXPECT_EQ(photo->size, 123u);
  EXPECT_EQ(photo->duration, 0);
  EXPECT_EQ(photo->mtime_ns, mtime_ns(raw + "/photo.jpg"));

  store::FileRecord* clip = find_file(db, "scan-u1", "private", "Alb", "clip.mp4");
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->duration, 2);
  EXPECT_EQ(clip->size, fs::file_size(raw + "/clip.mp4"));

  store::UserRecord* u1 = db->add_user("scan-u1");
  EXPECT_TRUE(u1->public_dirs.empty());
  store::FileRecord* song = find_file(db, "scan-u2", "public", "Shared", "song.mp3");
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(song->duration, 0);
}

TEST(ProtoIndex, ScanUpdatesARecordARequestMadeInsteadOfReplacingIt) {
  Store s;
  TempDir t;
  const std::string raw = t.path + "/kelpbox_data/scan-u3/public/A/raw";
  write_file(raw + "/p.jpg", std::string(77, 'x'));
  store::FileRecord* early = s.index.add_file("scan-u3", "public", "A", "p.jpg");
  ASSERT_NE(early, nullptr);
  testing::internal::CaptureStdout();
  store::scan_root(s.index, s.media, nullptr, t.path);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(find_file(&s.index, "scan-u3", "public", "A", "p.jpg"), early);
  std::lock_guard<std::mutex> g(early->lock);
  EXPECT_EQ(early->size, 77u);
  EXPECT_EQ(early->location, "p.jpg");
}

TEST(ProtoIndex, ScanRemovesOnlyStaleUploadFiles) {
  Store s;
  TempDir t;
  const std::string album = t.path + "/kelpbox_data/scan-u4/private/A";
  fs::create_directories(album + "/raw");
  const std::string stale = album + "/.upload-Ab12Cd";
  const std::string held = album + "/.upload-InUse1";
  const std::string fresh = album + "/.upload-New123";
  const std::string other = album + "/.uploaded-notes";
  write_file(stale, "half a file");
  write_file(held, "being written");
  write_file(other, "keep");
  set_mtime(stale, 1000);
  set_mtime(held, 1000);
  set_mtime(other, 1000);
  write_file(fresh, "started after this process");
  int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);

  testing::internal::CaptureStdout();
  store::scan_root(s.index, s.media, nullptr, t.path);
  testing::internal::GetCapturedStdout();
  close(fd);

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
}

TEST(ProtoIndex, ListFileHasNameDurationAndSizeInFolderOrder) {
  Store s;
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir t;
  const std::string raw = t.path + "/kelpbox_data/lw/private/Trip/raw";
  make_dirs(raw);
  ASSERT_FALSE(make_mp4(raw, 12.4, "a.mp4").empty());
  write_file(raw + "/b.jpg", std::string(2000, 'b'));
  write_file(raw + "/.DS_Store", "meta");
  const std::string list = t.path + "/kelpbox_data/lw/flist/private/Trip.txt";
  ASSERT_FALSE(fs::exists(fs::path(list).parent_path()));

  ASSERT_EQ(store::write_file_list(s.index, s.media, raw.c_str(), list.c_str()), 2);
  const std::string a_line = "a.mp4,12," + std::to_string(fs::file_size(raw + "/a.mp4"));
  std::vector<std::string> expected;
  for (const std::string& name : folder_order(raw)) expected.push_back(name == "a.mp4" ? a_line : "b.jpg,0,2000");
  EXPECT_EQ(lines_of(read_file(list)), expected);
  EXPECT_FALSE(fs::exists(list + ".new"));

  fs::remove(raw + "/b.jpg");
  ASSERT_EQ(store::write_file_list(s.index, s.media, raw.c_str(), list.c_str()), 1);
  EXPECT_EQ(read_file(list), a_line + "\n");
  fs::remove(raw + "/a.mp4");
  ASSERT_EQ(store::write_file_list(s.index, s.media, raw.c_str(), list.c_str()), 0);
  EXPECT_EQ(read_file(list), "");
}

TEST(ProtoIndex, ListWriterFailures) {
  Store s;
  TempDir t;
  const std::string raw = t.path + "/raw";
  fs::create_directories(raw);
  write_file(raw + "/x.jpg", "x");
  EXPECT_EQ(store::write_file_list(s.index, s.media, nullptr, (t.path + "/l.txt").c_str()), -1);
  EXPECT_EQ(store::write_file_list(s.index, s.media, (t.path + "/nope").c_str(), (t.path + "/l.txt").c_str()), -1);
  // The list's folder is taken by a file, so the list cannot be created.
  write_file(t.path + "/blocked", "");
  EXPECT_EQ(store::write_file_list(s.index, s.media, raw.c_str(), (t.path + "/blocked/l.txt").c_str()), -1);
  // A folder where the list should go: the rename fails and the new list stays.
  fs::create_directories(t.path + "/taken.txt/inside");
  EXPECT_EQ(store::write_file_list(s.index, s.media, raw.c_str(), (t.path + "/taken.txt").c_str()), -2);
  EXPECT_EQ(read_file(t.path + "/taken.txt.new"), "x.jpg,0,1\n");
}

TEST(ProtoIndex, LargeFileKeepsItsFullSize) {
  Store s;
  TempDir t;
  const std::string raw = t.path + "/kelpbox_data/big/public/Films/raw";
  fs::create_directories(raw);
  const uint64_t five_gib = 5ULL << 30;
  int fd = open((raw + "/big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  if (ftruncate(fd, static_cast<off_t>(five_gib)) != 0) {
    close(fd);
    GTEST_SKIP() << "this file system cannot hold a sparse 5 GiB file";
  }
  close(fd);
  const std::string list = t.path + "/kelpbox_data/big/flist/public/Films.txt";
  ASSERT_EQ(store::write_file_list(s.index, s.media, raw.c_str(), list.c_str()), 1);
  EXPECT_EQ(read_file(list), "big.bin,0,5368709120\n");

  testing::internal::CaptureStdout();
  store::scan_root(s.index, s.media, nullptr, t.path);
  testing::internal::GetCapturedStdout();
  store::FileRecord* rec = find_file(&s.index, "big", "public", "Films", "big.bin");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->size, five_gib);
}

TEST(ProtoIndex, ListWriterMeasuresOnlyNewOrChangedMediaFiles) {
  Store s;
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir t;
  const std::string data = t.path + "/kelpbox_data";
  const std::string raw = data + "/reuse/public/Clips/raw";
  make_dirs(raw);
  ASSERT_FALSE(make_mp4(raw, 12.4, "a.mp4").empty());
  ASSERT_FALSE(make_mp4(raw, 1.0, "c.mov").empty());
  write_file(raw + "/b.jpg", std::string(10, 'b'));
  const std::string list = t.path + "/kelpbox_data/reuse/flist/public/Clips.txt";
  auto write_list = [&] {
    return store::write_file_list(s.index, s.media, data.c_str(), raw.c_str(), list.c_str(), "reuse", "public",
                                  "Clips");
  };

  unsigned long probes = s.media.probe_count();
  // The file list's line is a debug line of the listing's category, on for
  // this test.
  struct ListingLines {
    ListingLines() { base::log::set_rules("tavri.listing.debug=true"); }
    ~ListingLines() { base::log::set_rules(""); }
  } listing_lines;
  testing::internal::CaptureStderr();
  ASSERT_EQ(write_list(), 3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.media.probe_count() - probes, 2u);
  EXPECT_NE(err.find("flist " + list + ": 3 entries, 2 measured"), std::string::npos) << err;
  store::FileRecord* a = find_file(&s.index, "reuse", "public", "Clips", "a.mp4");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->duration, 12);
  EXPECT_EQ(a->mtime_ns, mtime_ns(raw + "/a.mp4"));
  const std::string first = read_file(list);

  probes = s.media.probe_count();
  testing::internal::CaptureStderr();
  ASSERT_EQ(write_list(), 3);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.media.probe_count(), probes);
  EXPECT_NE(err.find(": 3 entries, 0 measured"), std::string::npos) << err;
  EXPECT_EQ(read_file(list), first);

  // Replaced by a shorter video: measured again, and the list shows the new time.
  ASSERT_FALSE(make_mp4(raw, 3.0, "a.mp4").empty());
  probes = s.media.probe_count();
  ASSERT_EQ(write_list(), 3);
  EXPECT_EQ(s.media.probe_count() - probes, 1u);
  EXPECT_NE(read_file(list).find("a.mp4,3," + std::to_string(fs::file_size(raw + "/a.mp4")) + "\n"), std::string::npos);
  EXPECT_EQ(a->duration, 3);

  // Only the modification time changed: measured again as well.
  set_mtime(raw + "/c.mov", 1234567);
  probes = s.media.probe_count();
  ASSERT_EQ(write_list(), 3);
  EXPECT_EQ(s.media.probe_count() - probes, 1u);

  // Without the album the writer measures every media file.
  probes = s.media.probe_count();
  ASSERT_EQ(store::write_file_list(s.index, s.media, raw.c_str(), list.c_str()), 3);
  EXPECT_EQ(s.media.probe_count() - probes, 2u);
}

TEST(ProtoIndex, ConcurrentWritersOfOneListNeverMixIt) {
  Store s;
  TempDir t;
  const std::string data = t.path + "/kelpbox_data";
  const std::string raw = data + "/conc/public/Many/raw";
  std::set<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    std::string name = "photo_" + std::to_string(i) + ".jpg";
    write_file(raw + "/" + name, std::string(static_cast<size_t>(i + 1), 'z'));
    expected.insert(name + ",0," + std::to_string(i + 1));
  }
  const std::string list = t.path + "/kelpbox_data/conc/flist/public/Many.txt";
  ASSERT_EQ(store::write_file_list(s.index, s.media, raw.c_str(), list.c_str()), 60);

  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::vector<std::string> got = lines_of(read_file(list));
      std::set<std::string> seen(got.begin(), got.end());
      if (got.size() != 60 || seen != expected) bad_reads.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> bad_results{0};
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        int rc = (w % 2 == 0) ? store::write_file_list(s.index, s.media, raw.c_str(), list.c_str())
                              : store::write_file_list(s.index, s.media, data.c_str(), raw.c_str(), list.c_str(),
                                                       "conc", "public", "Many");
        if (rc != 60) bad_results.fetch_add(1);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad_results.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
  std::vector<std::string> final_lines = lines_of(read_file(list));
  EXPECT_EQ(std::set<std::string>(final_lines.begin(), final_lines.end()), expected);
  EXPECT_EQ(final_lines.size(), 60u);
  EXPECT_FALSE(fs::exists(list + ".new"));
}
