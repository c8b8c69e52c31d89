// Symbolic links below the data folder against a real tavri-server over TCP:
// a link in raw/ to a file outside the album root, a linked album folder and
// a linked user folder are answered as missing by every command, never
// listed, and no push, mkdir or thumbnail writes through them. An upload onto
// a link replaces the link. Run twice: with openat2 and with the walk that
// kernels without it take (the server started through
// tests/tools/without_openat2, under which openat2 answers ENOSYS).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/digest_text.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/waits.h"

namespace {

std::string md5_of(const std::string& bytes) { return tavri::test::md5_hex(bytes.data(), bytes.size()); }

// Every entry below `dir` with its kind, mode, modification time and content digest.
void snapshot(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
  for (const std::string& n : names_in(dir)) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[rel + n] = "dir";
      snapshot(p, rel + n + "/", out);
    } else {
      (*out)[rel + n] = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " md5 " + md5_of(read_file(p));
    }
  }
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  snapshot(dir, "", &out);
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool is_link(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class LinksE2E : public ::testing::TestWithParam<bool> {
 protected:
  static TServerOptions options() {
    TServerOptions o;
    if (GetParam()) o.launcher = {TAVRI_WITHOUT_OPENAT2_BIN};
    return o;
  }

  void SetUp() override {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    ASSERT_FALSE(outside_.path.empty());
    const std::string out = outside_.path;
    const std::string data = server_.data_dir();
    trip_ = server_.MakeRaw("u1", "public", "Trip");
    ASSERT_FALSE(make_jpeg(trip_, 64, 48, "real.jpg").empty());
    // What a link leads to: pictures outside the album root, in an album
    // layout of their own.
    make_dirs(out + "/album/raw");
    make_dirs(out + "/user/public/UAlbum/raw");
    ASSERT_FALSE(make_jpeg(out, 64, 48, "secret.jpg").empty());
    ASSERT_FALSE(make_jpeg(out + "/album/raw", 64, 48, "y.jpg").empty());
    ASSERT_FALSE(make_jpeg(out + "/user/public/UAlbum/raw", 64, 48, "y.jpg").empty());
    ASSERT_TRUE(write_file(out + "/target.jpg", "TARGET"));
    ASSERT_EQ(symlink((out + "/secret.jpg").c_str(), (trip_ + "/leak.jpg").c_str()), 0);
    ASSERT_EQ(symlink((out + "/target.jpg").c_str(), (trip_ + "/over.jpg").c_str()), 0);
    ASSERT_EQ(symlink((out + "/album").c_str(), (data + "/u1/public/Linked").c_str()), 0);
    ASSERT_EQ(symlink((out + "/user").c_str(), (data + "/u2").c_str()), 0);
    // An album whose thumb folder is a link.
    make_dirs(data + "/u1/public/ThumbLinked/raw");
    make_dirs(out + "/thumbs");
    ASSERT_EQ(symlink((out + "/thumbs").c_str(), (data + "/u1/public/ThumbLinked/thumb").c_str()), 0);
    // An album whose raw folder is a link.
    make_dirs(data + "/u1/public/RawLinked");
    ASSERT_EQ(symlink((out + "/album/raw").c_str(), (data + "/u1/public/RawLinked/raw").c_str()), 0);
    // The real album the rows about linked albums and users differ from.
    ASSERT_FALSE(make_jpeg(server_.MakeRaw("u1", "public", "UAlbum"), 64, 48, "y.jpg").empty());
    before_ = snapshot(out);
    ASSERT_TRUE(server_.start()) << server_.Stderr();
    ASSERT_TRUE(server_.WaitForStderr("scan_root cost:", 30000)) << server_.Stderr();
  }
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.Terminate(), 0);
    }
  }

  std::string ask(const std::string& cmd, const THeaders& extra) { return tclient_ask(server_, cmd, extra); }
  std::string fetch(const std::string& bytes) {
    TClient c;
    std::string got;
    EXPECT_TRUE(c.Connect(server_.port()));
    EXPECT_TRUE(c.SendRaw(bytes));
    EXPECT_TRUE(c.ReadUntilClose(&got));
    return got;
  }
  std::string get(const std::string& target) { return fetch("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"); }
  // Pushes `body` as user/access/album/name on one connection and reads
  // until the server closes it; then waits for what the server stored to be
  // visible (an "lsn" of the same album waits for its queued files).
  void push(const std::string& user, const std::string& access, const std::string& album, const std::string& name,
            const std::string& body) {
    TClient c;
    ASSERT_TRUE(c.Connect(server_.port()));
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(server_.token(), user, access, album, name, body.size())));
    c.SendRaw(body);
    c.ShutdownWrite();
    std::string rest;
    EXPECT_TRUE(c.ReadUntilClose(&rest));
    ask("lsn", {{"user", user}, {"access", access}, {"owner", user}, {"dir", album}});
  }

  TempDir outside_{"tavri-outside"};
  TServer server_{options()};
  std::string trip_;
  std::map<std::string, std::string> before_;
};

// One request about a subject (a file, album or user name): the answer for
// the link must be the answer for a missing one, and the answer for the real
// one must differ from it, so that the row shows the command answers at all.
struct Row {
  std::string label;
  std::function<std::string(const std::string& subject)> ask;
  std::string real, link, missing;
};

TEST_P(LinksE2E, LinksAreAnsweredAsMissingAndNeverListed) {
  // GET is served to a peer that has presented the token.
  ask("lsdir", {{"user", "u1"}});
  auto file_query = [&](const char* cmd) {
    return [this, cmd](const std::string& name) {
      return ask(cmd, {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", name}});
    };
  };
  auto album_query = [&](const char* cmd, const char* name) {
    return [this, cmd, name](const std::string& album) {
      return ask(cmd, {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", album}, {"fname", name}});
    };
  };
  const std::vector<Row> rows = {
      {"pull", file_query("pull"), "real.jpg", "leak.jpg", "missing.jpg"},
      {"pull thumb",
       [&](const std::string& n) {
         return ask("pull", {{"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", n}, {"thumb", "1"}});
       },
       "real.jpg", "leak.jpg", "missing.jpg"},
      {"GET", [&](const std::string& n) { return get("/u1/public/Trip/" + n); }, "real.jpg", "leak.jpg", "missing.jpg"},
      {"GET thumb", [&](const std::string& n) { return get("/u1/public/Trip/" + n + "?thumb=1"); }, "real.jpg",
       "leak.jpg", "missing.jpg"},
      {"fi", file_query("fi"), "real.jpg", "leak.jpg", "missing.jpg"},
      {"fsize", file_query("fsize"), "real.jpg", "leak.jpg", "missing.jpg"},
      {"ftime", file_query("ftime"), "real.jpg", "leak.jpg", "missing.jpg"},
      {"dur", file_query("dur"), "real.jpg", "leak.jpg", "missing.jpg"},
      {"hasfile", file_query("hasfile"), "real.jpg", "leak.jpg", "missing.jpg"},
      // A linked album folder.
      {"pull in a linked album", album_query("pull", "y.jpg"), "UAlbum", "Linked", "Nope"},
      {"fi in a linked album", album_query("fi", "y.jpg"), "UAlbum", "Linked", "Nope"},
      {"pull in an album whose raw folder is a link", album_query("pull", "y.jpg"), "UAlbum", "RawLinked", "Nope"},
      {"lsn of an album whose raw folder is a link", album_query("lsn", "y.jpg"), "UAlbum", "RawLinked", "Nope"},
      {"ls of a linked album", album_query("ls", "y.jpg"), "UAlbum", "Linked", "Nope"},
      {"ls chunks of a linked album",
       [&](const std::string& album) {
         return ask("ls", {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", album}, {"chunk", "1"}});
       },
       "UAlbum", "Linked", "Nope"},
      {"lsn of a linked album", album_query("lsn", "y.jpg"), "UAlbum", "Linked", "Nope"},
      {"diricon of a linked album",
       [&](const std::string& album) {
         return ask("diricon", {{"user", "u1"}, {"access", "public"}, {"dir", album}});
       },
       "UAlbum", "Linked", "Nope"},
      // A linked user folder.
      {"lsdir of a linked user",
       [&](const std::string& user) {
         return ask("lsdir", {{"user", user}, {"access", "public"}});
       },
       "u1", "u2", "u9"},
      {"pull of a linked user's file",
       [&](const std::string& user) {
         return ask("pull", {{"access", "public"}, {"owner", user}, {"dir", "UAlbum"}, {"fname", "y.jpg"}});
       },
       "u1", "u2", "u9"},
      {"GET of a linked user's file", [&](const std::string& user) { return get("/" + user + "/public/UAlbum/y.jpg"); },
       "u1", "u2", "u9"},
      {"hasfile of a linked user",
       [&](const std::string& user) {
         return ask("hasfile", {{"user", user}, {"owner", user}, {"fname", "y.jpg"}});
       },
       "u1", "u2", "u9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string missing = r.ask(r.missing);
    EXPECT_EQ(r.ask(r.link), replaced(missing, r.missing, r.link));
    EXPECT_NE(r.ask(r.real), replaced(missing, r.missing, r.real)) << "the real one is answered";
  }

  // The listings of the album show its one file, not the links beside it.
  const std::string list = ask("ls", {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}});
  EXPECT_NE(list.find("real.jpg,"), std::string::npos) << list;
  EXPECT_EQ(list.find("leak"), std::string::npos) << list;
  EXPECT_EQ(list.find("over"), std::string::npos) << list;
  const std::string chunks =
      ask("ls", {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"chunk", "1"}});
  EXPECT_NE(chunks.find("real.jpg\n"), std::string::npos) << chunks;
  EXPECT_EQ(chunks.find("leak"), std::string::npos) << chunks;
  EXPECT_EQ(ask("lsn", {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}}),
            "dir:Trip\r\ncount:1\r\n\r\n");
  const std::string dirs = ask("lsdir", {{"user", "u1"}, {"access", "public"}});
  EXPECT_NE(dirs.find("Trip|1|real.jpg"), std::string::npos) << dirs;
  EXPECT_EQ(dirs.find(":Linked|"), std::string::npos) << dirs;
  EXPECT_EQ(dirs.find(",Linked|"), std::string::npos) << dirs;
  EXPECT_NE(dirs.find("RawLinked|0|"), std::string::npos) << "its raw folder counts nothing: " << dirs;
  const std::string down = ask("lsdir", {{"user", "u1"}, {"access", "public"}, {"down", "1"}});
  EXPECT_NE(down.find("\nu1:"), std::string::npos) << down;
  EXPECT_EQ(down.find("u2"), std::string::npos) << down;
  // The start-up scan took in neither the linked user nor the linked album.
  EXPECT_EQ(server_.Stdout().find("sdb add user u2"), std::string::npos) << server_.Stdout();

  // No thumbnail was made of, or written through, a link.
  EXPECT_FALSE(is_link(trip_ + "/../thumb/leak.jpg.jpg"));
  EXPECT_EQ(access((trip_ + "/../thumb/leak.jpg.jpg").c_str(), F_OK), -1);
  EXPECT_EQ(snapshot(outside_.path), before_);
}

TEST_P(LinksE2E, NothingIsWrittenThroughALink) {
  const std::string data = server_.data_dir();
  // Into a linked album, a linked user's album, and a new album of a linked user.
  push("u1", "public", "Linked", "new.jpg", "PUSHED-1");
  push("u2", "public", "UAlbum", "new.jpg", "PUSHED-2");
  push("u2", "private", "Fresh", "new.jpg", "PUSHED-3");
  push("u1", "public", "RawLinked", "new.jpg", "PUSHED-4");
  EXPECT_EQ(ask("mkdir", {{"user", "u1"}, {"access", "public"}, {"dir", "Linked"}}),
            "mkdirr:Linked\r\ncode:-1\r\n\r\n");
  EXPECT_EQ(ask("mkdir", {{"user", "u2"}, {"access", "public"}, {"dir", "Made"}}), "mkdirr:Made\r\ncode:-1\r\n\r\n");
  EXPECT_EQ(snapshot(outside_.path), before_) << "the outside folder is unchanged";
  // The log tells why the files were not stored.
  EXPECT_NE(server_.Stdout().find("a folder on the way is a symbolic link, which is not followed"), std::string::npos)
      << server_.Stdout();
  EXPECT_TRUE(is_link(data + "/u1/public/Linked"));
  EXPECT_TRUE(is_link(data + "/u2"));

  // A picture stored in an album whose thumb folder is a link gets no
  // thumbnail there, neither after the upload nor when a phone asks for it.
  TempDir made("tavri-links-picture");
  const std::string picture = read_file(make_jpeg(made.path, 64, 48, "pic.jpg"));
  ASSERT_FALSE(picture.empty());
  push("u1", "public", "ThumbLinked", "pic.jpg", picture);
  EXPECT_EQ(read_file(data + "/u1/public/ThumbLinked/raw/pic.jpg"), picture);
  EXPECT_TRUE(wait_for([&] { return server_.Stdout().find("the folder is a symbolic link") != std::string::npos; }))
      << server_.Stdout();
  EXPECT_EQ(ask("pull",
                {{"access", "public"}, {"owner", "u1"}, {"dir", "ThumbLinked"}, {"fname", "pic.jpg"}, {"thumb", "1"}}),
            "");
  EXPECT_EQ(snapshot(outside_.path), before_);

  // An upload onto a link replaces the link with a regular file.
  push("u1", "public", "Trip", "over.jpg", "NEW-BYTES");
  struct stat st;
  ASSERT_EQ(lstat((trip_ + "/over.jpg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(trip_ + "/over.jpg"), "NEW-BYTES");
  EXPECT_EQ(read_file(outside_.path + "/target.jpg"), "TARGET");
  EXPECT_EQ(snapshot(outside_.path), before_);
  EXPECT_EQ(ask("fsize", {{"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "over.jpg"}}),
            "fname:over.jpg\r\nflen:9\r\n\r\n");
  // The server goes on serving.
  EXPECT_EQ(ask("lsn", {{"user", "u1"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}}),
            "dir:Trip\r\ncount:2\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, LinksE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Walk" : "Openat2"; });

}  // namespace
