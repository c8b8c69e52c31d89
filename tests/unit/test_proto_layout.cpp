// Names and paths of the album store, and the environment record.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/bounded_copy.h"
#include "store/album_layout.h"

using namespace tavri;

namespace {

// Feeds tables of inputs to the album store's naming and path functions and compares each result
// with the expected one. The name checks come first, because the path builders apply the same
// rules to the parts they join. A builder returns the length of the path it wrote, or -1 for a
// refusal, and where the tests look at the buffer after a refusal it holds an empty string. The
// last test covers the environment record, which is shared by the whole process and therefore
// outlives the test that sets it.
TEST(AlbumNames, AccessTypeToDir) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"private", "private"}, {"Private", "public"},  {"PRIVATE", "public"}, {"private ", "public"},
      {" private", "public"}, {"privatex", "public"}, {"public", "public"},  {"", "public"},
      {"anything", "public"}, {nullptr, "public"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    EXPECT_STREQ(store::access_folder(c.in), c.want);
  }
}

// The text after the last dot decides, in either case of letters: "a.b.mov" passes and
// "archive.mp4.zip" does not. A dot in a folder does not count, so "a.mp4/b" is refused, and "mp4"
// has no dot at all.
TEST(AlbumNames, IsMediaFile) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"clip.MP4", true},         {"a.b.mov", true},    {"song.m4a", true},    {"x.flv", true},    {"x.Mp3", true},
      {"/a/b/raw/v.mov", true},   {"photo.jpg", false}, {"image.heic", false}, {"mp4", false},     {"clip.", false},
      {"archive.mp4.zip", false}, {"x.mp4x", false},    {"x.mp", false},       {"a.mp4/b", false}, {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    EXPECT_EQ(store::has_playing_time(c.in), c.want);
  }
}

// "." and ".." are refused only as whole names, where they would point at a folder itself or its
// parent; "..." and "a..b" are ordinary names. A slash is refused at any position, since it would
// add a level to the path.
TEST(AlbumNames, NameRule) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"a", true},   {"Trip 2024", true}, {".hidden", true}, {"...", true},  {"a..b", true}, {"\xe4\xb8\xad", true},
      {"", false},   {".", false},        {"..", false},     {"a/b", false}, {"/", false},   {"../x", false},
      {"x/", false}, {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    EXPECT_EQ(store::is_valid_name(c.in), c.want);
  }
}

// Control characters end or start lines of answers and logs and are refused;
// the separators of the answers (',' '|' ':') are ordinary characters of a
// name, since phones name albums freely.
TEST(AlbumNames, ControlCharactersRefusedSeparatorsKept) {
  // The bytes of UTF-8 letters, all above 0x7f, must pass, while 0x7f itself is refused together
  // with the low control bytes.
  struct Case {
    const char* in;
    bool want;  // is_valid_name
  } cases[] = {
      {"IMG 1.2 (copy).jpg", true},
      {"F\xc3\xaate \xf0\x9f\x98\x80.heic", true},
      {"Trip 2024.05", true},
      {"a\nb", false},
      {"a\rb", false},
      {"tab\tname", false},
      {"esc\x1b[2J", false},
      {"del\x7f", false},
      {"\x01", false},
      {"IMG 1,2.jpg", true},
      {"x|999|evil.jpg", true},
      {"alice:forged", true},
      {"Paris: Day 1", true},
      {"Kids, 2024", true},
      {"A|B", true},
      {"a,b%20c+d.jpg", true},
      {"a/b", false},
      {"..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(store::is_valid_name(c.in), c.want);
  }
  // This check is looser than the name rule: it looks for control characters and lets separators
  // through. Null counts as a failure, so a caller needs no check of its own.
  EXPECT_TRUE(store::has_no_control("private"));
  EXPECT_TRUE(store::has_no_control("any, value|with:separators"));
  EXPECT_FALSE(store::has_no_control("private\nx"));
  EXPECT_FALSE(store::has_no_control(nullptr));
}

// Key and name convert into each other without any change of case, spaces or UTF-8 bytes. Null
// becomes an empty string in both directions.
TEST(AlbumNames, UserKeyIsTheNameUnchanged) {
  for (const char* name : {"user one", "User1", "\xe5\xbc\xa0\xe4\xb8\x89", "x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store::user_key(name), name);
    EXPECT_EQ(store::user_of_key(store::user_key(name).c_str()), name);
  }
  EXPECT_EQ(store::user_key(nullptr), "");
  EXPECT_EQ(store::user_of_key(nullptr), "");
}

TEST(AlbumPaths, BuildsTheTree) {
  const char* data = "/root/kelpbox_data";
  char out[256];
  struct Case {
    const char* user;
    const char* access;
    const char* album;
    // Null ends the path at the album folder. A name must then be null too, as the last case
    // shows: a file cannot stand directly in the album.
    const char* sub;
    const char* name;
    // Joined to the name without a slash, and held to the same rule: "/x" is refused because it
    // would open a new level.
    const char* suffix;
    const char* want;  // null: refused
  } cases[] = {
      {"user1", "private", "Trip", "thumb", "IMG_0001.HEIC", ".jpg",
       "/root/kelpbox_data/user1/private/Trip/thumb/IMG_0001.HEIC.jpg"},
      {"user1", "Private", "Trip", "raw", "a.jpg", nullptr, "/root/kelpbox_data/user1/public/Trip/raw/a.jpg"},
      {"user1", "private", "Trip", "raw", nullptr, nullptr, "/root/kelpbox_data/user1/private/Trip/raw"},
      {"user1", "", "Trip", nullptr, nullptr, nullptr, "/root/kelpbox_data/user1/public/Trip"},
      {"user1", "private", "..", "raw", "a.jpg", nullptr, nullptr},
      {"user1", "private", "Trip", "raw", "x/a.jpg", nullptr, nullptr},
      {"user1", "private", "Trip", "raw", ".", ".jpg", nullptr},
      {"user1", "private", "Trip", "raw", "a.jpg", "/x", nullptr},
      {"user1", "private", "", "raw", "a.jpg", nullptr, nullptr},
      {"", "private", "Trip", "raw", "a.jpg", nullptr, nullptr},
      {"..", "private", "Trip", "raw", "a.jpg", nullptr, nullptr},
      {nullptr, "private", "Trip", "raw", "a.jpg", nullptr, nullptr},
      {"user1", "private", "Trip", nullptr, "a.jpg", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want ? c.want : "refused");
    // The fill leaves no terminator in the buffer, so the empty string expected after a refusal
    // can only come from the builder, not from an earlier case.
    std::memset(out, 'z', sizeof out);
    int n = store::album_path(out, sizeof out, data, c.user, c.access, c.album, c.sub, c.name, c.suffix);
    if (c.want) {
      // The result counts the bytes without the terminator, so ".../user1/private/Trip/raw" under
      // this data folder gives 41.
      EXPECT_EQ(n, static_cast<int>(std::strlen(c.want)));
      EXPECT_STREQ(out, c.want);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_STREQ(out, "");
    }
  }
  // The data folder is required as well; an empty one would otherwise make the path start at the
  // file system's root.
  EXPECT_EQ(store::album_path(out, sizeof out, "", "u", "private", "a", "raw", "x.jpg", nullptr), -1);
  EXPECT_EQ(store::album_path(out, sizeof out, nullptr, "u", "private", "a", "raw", "x.jpg", nullptr), -1);
}

TEST(AlbumPaths, LimitIs255Bytes) {
  // "/d/u/private/a/raw/" is 19 bytes; the file name makes up the rest.
  const std::string prefix = "/d/u/private/a/raw/";
  // 255 - 19 leaves 236 bytes for the name, which brings the path exactly to the limit.
  const std::string name255(255 - prefix.size(), 'n');
  char out[512];
  int n = store::album_path(out, sizeof out, "/d", "u", "private", "a", "raw", name255.c_str(), nullptr);
  EXPECT_EQ(n, 255);
  EXPECT_EQ(std::string(out), prefix + name255);

  // At 237 bytes the path would be 256 long. The 512-byte buffer could hold it, so it is the limit
  // that refuses it and not the space.
  std::string name256 = name255 + "n";
  EXPECT_EQ(store::album_path(out, sizeof out, "/d", "u", "private", "a", "raw", name256.c_str(), nullptr), -1);
  EXPECT_STREQ(out, "");
  // The suffix counts too.
  std::string stem = name255.substr(4);
  // The stem has 232 bytes: 19 + 232 + 4 for ".jpg" makes 255, while ".jpeg" on the next line
  // makes 256.
  EXPECT_EQ(store::album_path(out, sizeof out, "/d", "u", "private", "a", "raw", stem.c_str(), ".jpg"), 255);
  EXPECT_EQ(store::album_path(out, sizeof out, "/d", "u", "private", "a", "raw", stem.c_str(), ".jpeg"), -1);
  // A field too small for a path within the limit is refused as well.
  char small[32];
  // The path would be 19 + 17 = 36 bytes, far below 255 but too long for 32.
  EXPECT_EQ(store::album_path(small, sizeof small, "/d", "u", "private", "a", "raw", "0123456789abc.jpg", nullptr), -1);
  EXPECT_STREQ(small, "");
}

TEST(AlbumPaths, TpathJoin) {
  char out[64];
  EXPECT_EQ(store::join_path(out, sizeof out, 255, {"/r", "a", "b"}), 6);
  EXPECT_STREQ(out, "/r/a/b");
  // A slash is put between parts even after a root that already ends in one: 14 + 1 + 1 = 16, with
  // a double slash in the result.
  EXPECT_EQ(store::join_path(out, sizeof out, 255, {"relative/root/", "a"}), 16);
  // The limit is inclusive and leaves out the terminator: a path of 6 passes with 6 and fails with
  // 5.
  EXPECT_EQ(store::join_path(out, sizeof out, 6, {"/r", "a", "b"}), 6);
  EXPECT_EQ(store::join_path(out, sizeof out, 5, {"/r", "a", "b"}), -1);
  // The buffer size does include the terminator, so the same path of 6 needs a buffer of 7.
  EXPECT_EQ(store::join_path(out, 6, 255, {"/r", "a", "b"}), -1);
  EXPECT_EQ(store::join_path(out, 7, 255, {"/r", "a", "b"}), 6);
  // Parts after the root must be valid names. The root may contain slashes, but neither an empty
  // root nor an empty list gives a path.
  EXPECT_EQ(store::join_path(out, sizeof out, 255, {"/r", "..", "b"}), -1);
  EXPECT_EQ(store::join_path(out, sizeof out, 255, {"/r", nullptr}), -1);
  EXPECT_EQ(store::join_path(out, sizeof out, 255, {""}), -1);
  EXPECT_EQ(store::join_path(out, sizeof out, 255, {}), -1);
}

// The list of an album lies under the user's "flist" folder, beside the access folders and not
// inside the album, with ".txt" added to the album's name.
TEST(AlbumPaths, FileList) {
  char out[512];
  EXPECT_GT(store::file_list_path(out, sizeof out, "/root/kelpbox_data", "user1", "public", "Trip"), 0);
  EXPECT_STREQ(out, "/root/kelpbox_data/user1/flist/public/Trip.txt");
  EXPECT_GT(store::file_list_path(out, sizeof out, "/root/kelpbox_data", "user1", "private", "Trip"), 0);
  EXPECT_STREQ(out, "/root/kelpbox_data/user1/flist/private/Trip.txt");
  EXPECT_EQ(store::file_list_path(out, sizeof out, "/root/kelpbox_data", "user1", "private", ".."), -1);
  EXPECT_EQ(store::file_list_path(out, sizeof out, "/root/kelpbox_data", "a/b", "private", "Trip"), -1);
  // An album name of 600 bytes cannot fit the 512-byte buffer, and the answer is -1 rather than a
  // shortened path.
  std::string album(600, 'a');
  EXPECT_EQ(store::file_list_path(out, sizeof out, "/r", "u", "private", album.c_str()), -1);
}

// The folder right above the file must be exactly "raw" and is replaced by "thumb"; ".jpg" is
// added to the whole name, so "a.jpg" becomes "a.jpg.jpg". A path that starts with "raw" is
// refused, as is one with an empty name or "..".
TEST(AlbumPaths, ThumbOfReceivedFile) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"/root/kelpbox_data/user1/private/Trip/raw/IMG_0001.HEIC",
       "/root/kelpbox_data/user1/private/Trip/thumb/IMG_0001.HEIC.jpg"},
      {"/r/u/public/a/raw/a.jpg", "/r/u/public/a/thumb/a.jpg.jpg"},
      {"/r/u/public/a/rawx/a.jpg", nullptr},
      {"/r/u/public/a/xraw/a.jpg", nullptr},
      {"/r/u/public/a/thumb/a.jpg", nullptr},
      {"/r/u/public/a/raw/", nullptr},
      {"/r/u/public/a/raw/..", nullptr},
      {"raw/a.jpg", nullptr},
      {"a.jpg", nullptr},
  };
  char out[256];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    int n = store::thumb_path_of(out, sizeof out, c.raw);
    if (c.want) {
      EXPECT_EQ(n, static_cast<int>(std::strlen(c.want)));
      EXPECT_STREQ(out, c.want);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_STREQ(out, "");
    }
  }
  EXPECT_EQ(store::thumb_path_of(out, sizeof out, nullptr), -1);
  // ".../raw/NAME" of 249 bytes becomes ".../thumb/NAME.jpg" of 255; one more byte is refused.
  const std::string dir = "/d/a/raw/";
  // The folder part takes 9 bytes and the name 240. "thumb" is two bytes longer than "raw" and
  // ".jpg" adds four, hence 249 + 6 = 255, which with its terminator just fills the buffer of 256.
  std::string name(249 - dir.size(), 'n');
  EXPECT_EQ(store::thumb_path_of(out, sizeof out, (dir + name).c_str()), 255);
  name += "n";
  EXPECT_EQ(store::thumb_path_of(out, sizeof out, (dir + name).c_str()), -1);
}

TEST(AlbumPaths, StoredFilesAreReachedBeneathTheirDataFolder) {
  const struct {
    const char* path;
    const char* top;
  } cases[] = {
      {"/srv/albums/kelpbox_data/u1/private/Trip/raw/a.jpg", "/srv/albums/kelpbox_data"},
      {"/srv/albums/kelpbox_data/u1/public/Trip/thumb/a.jpg.jpg", "/srv/albums/kelpbox_data"},
      {"/d/u1/private/Trip/raw/a.jpg", "/d"},
      {"/u1/private/Trip/raw/a.jpg", "/"},
      {"/raw/a.jpg", "/"},
      {"d/u1/private/Trip/raw/a.jpg", "d"},
      {"Trip/raw/a.jpg", "Trip/raw"},
      {"a.jpg", "."},
      {nullptr, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(store::beneath_of(c.path), c.top) << (c.path ? c.path : "null");
}

}  // namespace
