// The listing, file query and download handlers driven through the real request
// loop over a socketpair, against a temporary data folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/net.h"
#include "base/thread.h"
#include "protocol/connection.h"
#include "store/album_index.h"
#include "tests/support/loop_peer.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_events.h"
#include "tests/support/test_server.h"

using namespace tavri;

namespace {

// Sends listing, file query and download requests through the real request loop and checks the
// answers for albums built in a temporary data folder. exchange carries most tests: it sends the
// text built by request or get, closes its writing side and gathers the answer until the server
// closes. Answers are compared whole or cut by parse_blocks into header lines and a body of the
// announced length. The download tests add a trusted peer address, which GET needs. Counters of
// the server's media tools show whether a duration, icon or thumbnail was made anew or reused.
const char kToken[] = "0123abcd";

// One answer block: its lines in order and the body its "len" announced.
struct Block {
  std::vector<std::string> lines;
  // The raw bytes including the closing blank line, for exact comparison; the lines above are for
  // looking up a key.
  std::string header;
  std::string body;
  std::string get(const std::string& key) const {
    for (const std::string& l : lines) {
      // The key is matched at the start of the line together with its colon, so "len" finds
      // neither "flen" nor "Content-Length". The first match wins.
      if (l.compare(0, key.size() + 1, key + ":") == 0) return l.substr(key.size() + 1);
    }
    // The marker starts with a control character, so a missing key differs from one with an empty
    // value, such as "access:" in a download.
    return "\x01missing";
  }
  bool has(const std::string& key) const { return get(key) != "\x01missing"; }
};

// Splits an answer stream into blocks; false when it does not parse whole.
bool parse_blocks(const std::string& stream, std::vector<Block>* out) {
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t end = stream.find("\r\n\r\n", pos);
    if (end == std::string::npos) return false;
    Block b;
    b.header = stream.substr(pos, end + 4 - pos);
    std::string text = stream.substr(pos, end - pos);
    size_t at = 0;
    // The last line has no line end of its own, so nl falls back to the end of the text; at then
    // moves two past it and the loop stops.
    while (at <= text.size()) {
      size_t nl = text.find("\r\n", at);
      if (nl == std::string::npos) nl = text.size();
      b.lines.push_back(text.substr(at, nl - at));
      at = nl + 2;
    }
    pos = end + 4;
    // A block without "len", such as the mkdir answer, has no body, and the next block starts
    // right after the blank line.
    long long len = b.has("len") ? atoll(b.get("len").c_str()) : 0;
    // A negative length, or one that reaches past the end of the stream, makes the whole parse
    // fail, so a body that was cut off is noticed.
    if (len < 0 || pos + static_cast<size_t>(len) > stream.size()) return false;
    b.body = stream.substr(pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    out->push_back(b);
  }
  return true;
}

// The fixture does not reset this list, so a test that counts its events has to clear it first.
std::vector<std::pair<std::string, std::string>> g_mkdir_events;
void note_mkdir(const char* user, const char* dir) { g_mkdir_events.emplace_back(user, dir); }

class CmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    data_ = tmp_.path + "/kelpbox_data";
    make_dirs(data_);
    events_.on_album_made = note_mkdir;
  }

  // The folder that holds an album's own files; its thumbnails go into "thumb" beside it.
  std::string raw(const std::string& user, const std::string& access, const std::string& album) {
    return data_ + "/" + user + "/" + access + "/" + album + "/raw";
  }

  // Serves one connection: sends `request`, half-closes, and collects every
  // byte the server sends until it closes. `stop_after` bytes ends reading early.
  std::string exchange(const std::string& request, uint32_t peer = 0, size_t stop_after = 0) {
    LoopPeer c(server_.context, [&](proto::Connection* ctx) { fill_context(ctx, peer); });
    // This text matches no expected answer, so a failed setup shows up in the caller's comparison.
    if (!c.ok()) return "socketpair failed";
    c.send(request);
    // The end of input tells the request loop that nothing more will come; a connection that is
    // kept open would otherwise wait for another request.
    c.shutdown_write();
    std::string got = c.read_to_close(nullptr, stop_after);
    // After an early stop the server may still be sending, and dropping this end lets it finish.
    c.drop();
    return got;
  }

  // No upload announced, the test's events, token and data folder; the
  // connection's fd, buffer and size are already set.
  void fill_context(proto::Connection* ctx, uint32_t peer) {
    ctx->length = -1;
    ctx->peer_ip = peer;
    ctx->events = &events_;
    base::bounded::copy(ctx->token, kToken);
    proto::set_data_folder(ctx, data_.c_str());
  }

  // Puts the right token into every command, so where a test expects a refusal the reason lies in
  // the lines it passed.
  std::string request(const std::string& cmd, const std::vector<std::string>& lines) {
    std::string r = "cmd:" + cmd + "\r\ntoken:" + kToken + "\r\n";
    for (const std::string& l : lines) r += l + "\r\n";
    return r + "\r\n";
  }

  TempDir tmp_{"tproto-cmd"};
  std::string data_;
  TestEvents events_;  // outlives every connection of the test
  // Declared last and therefore destroyed first, while the events and the data folder still exist.
  TestServer server_;
};

// ---- listings

std::vector<size_t> chunk_sizes(const std::vector<Block>& blocks, std::vector<std::string>* names) {
  // Counts the names in each body, one per line, and gathers them all in order. A trailing line
  // end does not add an empty name.
  std::vector<size_t> sizes;
  for (const Block& b : blocks) {
    std::stringstream in(b.body);
    std::string name;
    size_t n = 0;
    while (std::getline(in, name)) {
      names->push_back(name);
      ++n;
    }
    sizes.push_back(n);
  }
  return sizes;
}

// The first block carries up to seven names and the later ones up to six: 20 gives 7, 6, 6 and 1.
// With exactly 7 or 13 names no empty block may follow.
TEST_F(CmdTest, LsChunkBatchesSevenThenSix) {
  struct Case {
    int entries;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {{20, {7, 6, 6, 1}}, {7, {7}}, {8, {7, 1}}, {13, {7, 6}}};
  for (const Case& c : cases) {
    std::string album = "A" + std::to_string(c.entries);
    std::vector<std::string> expect;
    for (int i = 0; i < c.entries; ++i) {
      // Counting from 1000 gives all names the same length, so they are created in sorted order
      // and the expected list needs no sorting.
      std::string name = "IMG_" + std::to_string(1000 + i) + ".jpg";
      write_file(raw("u1", "private", album) + "/" + name, "x");
      expect.push_back(name);
    }
    // Lies in the folder but must appear neither among the names nor in the block sizes.
    write_file(raw("u1", "private", album) + "/.DS_Store", "meta");
    std::string got = exchange(request("ls", {"user:u1", "access:private", "dir:" + album, "chunk:1"}));
    std::vector<Block> blocks;
    ASSERT_TRUE(parse_blocks(got, &blocks)) << got;
    std::vector<std::string> names;
    EXPECT_EQ(chunk_sizes(blocks, &names), c.sizes) << c.entries;
    // Names may come in the folder's own order, so only the set is compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expect);
    for (const Block& b : blocks) {
      EXPECT_EQ(b.header,
                "HTTP/1.1 200 OK\r\ndir:" + album + "\r\nlen:" + std::to_string(b.body.size()) + "\r\nchunk:1\r\n\r\n");
    }
  }
}

// An album that does not exist and one that holds only .DS_Store look the same to the client: the
// connection closes without a block.
TEST_F(CmdTest, LsChunkOfEmptyOrMissingAlbumSendsNothing) {
  make_dirs(raw("u1", "private", "Empty"));
  write_file(raw("u1", "private", "Meta") + "/.DS_Store", "m");
  for (const char* album : {"Empty", "Meta", "Missing"}) {
    EXPECT_EQ(exchange(request("ls", {"user:u1", "access:private", std::string("dir:") + album, "chunk:1"})), "")
        << album;
  }
}

TEST_F(CmdTest, LsWritesListWithDurationsAndReusesThem) {
  make_dirs(raw("u1", "public", "Trip"));
  ASSERT_FALSE(make_mp4(raw("u1", "public", "Trip"), 3, "clip.mp4").empty());
  ASSERT_FALSE(make_mp4(raw("u1", "public", "Trip"), 2, "other.mov").empty());
  write_file(raw("u1", "public", "Trip") + "/b.jpg", std::string(2000, 'j'));
  struct stat clip;
  ASSERT_EQ(stat((raw("u1", "public", "Trip") + "/clip.mp4").c_str(), &clip), 0);

  // A public album is the owner's; the requesting user is someone else.
  std::string req = request("ls", {"user:u2", "access:public", "owner:u1", "dir:Trip"});
  std::string got = exchange(req);
  std::vector<Block> blocks;
  ASSERT_TRUE(parse_blocks(got, &blocks)) << got;
  ASSERT_EQ(blocks.size(), 1u);
  // Without "chunk" the answer has no HTTP status line and comes as a single block.
  EXPECT_EQ(blocks[0].header, "dir:Trip\r\nlen:" + std::to_string(blocks[0].body.size()) + "\r\n\r\n");
  // The list is also stored in the owner's folder, not in that of the user who asked, and the body
  // must be the same bytes.
  EXPECT_EQ(blocks[0].body, read_file(data_ + "/u1/flist/public/Trip.txt"));
  std::vector<std::string> lines;
  std::stringstream in(blocks[0].body);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // After sorting, each index below belongs to a known file; a line reads name, seconds, bytes,
  // with 0 seconds for the photo.
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "b.jpg,0,2000");
  EXPECT_EQ(lines[1], "clip.mp4,3," + std::to_string(clip.st_size));
  // The first 12 characters are the name, a comma, the 2 and another comma; the size of this video
  // is left unchecked.
  EXPECT_EQ(lines[2].substr(0, 12), "other.mov,2,");

  // Probes are counted after the first listing, so the same request must return the same bytes
  // without measuring a video again.
  unsigned long probes = server_.media.probe_count();
  EXPECT_EQ(exchange(req), got);
  EXPECT_EQ(server_.media.probe_count(), probes) << "unchanged videos were measured again";
}

TEST_F(CmdTest, LsRefusals) {
  // The public album exists and has a file, so the refusals of the public requests are due to the
  // owner line.
  write_file(raw("u1", "public", "Trip") + "/a.jpg", "a");
  const std::vector<std::vector<std::string>> cases = {
      {"user:u1", "access:public", "dir:Trip"},              // public without owner
      {"user:u1", "access:public", "owner:..", "dir:Trip"},  // owner breaks the name rule
      {"user:u1", "access:private", "dir:a/b"},
      {"access:private", "dir:Trip"},  // no user
      {"user:u1", "dir:Trip"},         // no access
      {"user:u1", "access:private", "dir:Missing"},
  };
  for (const auto& lines : cases) {
    EXPECT_EQ(exchange(request("ls", lines)), "") << lines.back();
    // lsn has to refuse the same requests as ls, with no answer rather than a count of 0.
    EXPECT_EQ(exchange(request("lsn", lines)), "") << lines.back();
  }
}

TEST_F(CmdTest, LsnCountsEntriesWithoutDsStore) {
  write_file(raw("u1", "public", "Trip") + "/a.jpg", "a");
  write_file(raw("u1", "public", "Trip") + "/b.jpg", "b");
  write_file(raw("u1", "public", "Trip") + "/.DS_Store", "m");
  EXPECT_EQ(exchange(request("lsn", {"user:u2", "access:public", "owner:u1", "dir:Trip"})),
            "dir:Trip\r\ncount:2\r\n\r\n");
}

// The order of folders depends on the file system, so expected summaries are put together in the
// order this call reports.
std::vector<std::string> folder_order(const std::string& path) {
  std::vector<std::string> names;
  base::fs::list_subfolders(path.c_str(), names, true);
  return names;
}

TEST_F(CmdTest, LsdirOfOwnAlbums) {
  write_file(raw("u1", "private", "A") + "/IMG_1.HEIC", "h");
  make_dirs(raw("u1", "private", "B"));
  std::string summary;
  for (const std::string& album : folder_order(data_ + "/u1/private")) {
    if (!summary.empty()) summary += ",";
    // An entry is name, count and sample file joined by "|"; an empty album keeps both bars, as in
    // "B|0|".
    summary += album == "A" ? "A|1|IMG_1.HEIC" : "B|0|";
  }
  std::string body = "\nu1:" + summary;
  // The request has no access line, and the answer shows that private is then assumed.
  EXPECT_EQ(exchange(request("lsdir", {"user:u1"})),
            "lsdirr:private\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(CmdTest, LsdirSkipsThumbAlbumKeepingItsComma) {
  make_dirs(raw("u1", "public", "thumb"));
  write_file(raw("u1", "public", "X") + "/x.jpg", "x");
  std::vector<std::string> order = folder_order(data_ + "/u1/public");
  ASSERT_EQ(order.size(), 2u);
  // The thumb folder itself is not listed, but when it comes first its comma remains:
  // ",X|1|x.jpg". When it comes after X nothing is added.
  std::string summary = order[0] == "thumb" ? ",X|1|x.jpg" : "X|1|x.jpg";
  std::string body = "\nu1:" + summary;
  EXPECT_EQ(exchange(request("lsdir", {"user:u1", "access:public"})),
            "lsdirr:public\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(CmdTest, LsdirDownListsEveryUserInByteOrder) {
  // Created out of order on purpose. In byte order the capital in U9 comes before the small
  // letters, and u10 comes between u1 and u2.
  for (const char* user : {"u2", "u1", "U9", "u10"}) write_file(raw(user, "public", "P") + "/p.jpg", "p");
  write_file(raw("u1", "private", "Secret") + "/s.jpg", "s");
  std::string body = "\nU9:P|1|p.jpg\nu1:P|1|p.jpg\nu10:P|1|p.jpg\nu2:P|1|p.jpg";
  // "pub" finds the albums under public, and the answer repeats the word just as it was sent.
  EXPECT_EQ(exchange(request("lsdir", {"user:u1", "access:pub", "down:1"})),
            "lsdirr:pub\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" + body);
  // "down" does not apply to private albums.
  body = "\nu1:Secret|1|s.jpg";
  EXPECT_EQ(exchange(request("lsdir", {"user:u1", "access:private", "down:1"})),
            "lsdirr:private\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The body still names the user: a line feed, the six letters of "nobody" and a colon make the
// announced 8 bytes.
TEST_F(CmdTest, LsdirOfUserWithoutAlbumsSendsHeaderOnly) {
  EXPECT_EQ(exchange(request("lsdir", {"user:nobody"})),
            "lsdirr:private\r\nlen:8\r\n\r\n\nnobody:"
            "");
}

// Albums whose names the summary cannot carry (',' '|' ':' or a control
// character) are left out without a trace, not even a ',' of theirs, whatever
// order the system lists them in; a "thumb" folder listed before the first
// album still gives it its leading ','. An entry's sample is its first file
// without ',' (or a control character); its count counts every file.
TEST_F(CmdTest, LsdirLeavesOutAlbumsItCannotCarry) {
  struct Album {
    std::string name;
    std::vector<std::string> files;  // at most one that can be a sample, so the sample is known
  };
  struct Case {
    const char* what;
    std::vector<Album> albums;
  } cases[] = {
      {"left out beside one album",
       {{"Kids, 2024", {"k.jpg"}}, {"Paris: Day 1", {"p.jpg"}}, {"A|B", {}}, {"Beach", {"b.jpg"}}}},
      {"left out between albums", {{"One", {"1.jpg"}}, {"x|y", {"x.jpg"}}, {"Two", {"2.jpg"}}, {"a,b", {}}}},
      {"left out beside thumb", {{"thumb", {}}, {"a:b", {"a.jpg"}}, {"c,d", {}}, {"X", {"x.jpg"}}}},
      {"only left out", {{"a,b", {"a.jpg"}}, {"c|d", {}}, {"e:f", {}}}},
      {"samples skip ','", {{"Beach", {"a,b.jpg", "after.jpg", "z,z.jpg"}}, {"Commas", {"c,1.jpg", "c,2.jpg"}}}},
      // Names an older version stored, which could start a line of their own.
      {"control characters", {{"Day\n1", {"d.jpg"}}, {"Esc\x1b[2J", {}}, {"Ok", {"a\nb.jpg", "ok.jpg"}}}},
  };
  // The characters are taken as unsigned, because with a signed char the bytes of an accented
  // letter would be negative and pass for control characters.
  auto carried_name = [](const std::string& name) {
    return std::none_of(name.begin(), name.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own user, c0, c1 and so on, so albums of earlier cases cannot show up in
    // its answer.
    const std::string user = "c" + std::to_string(n++);
    std::map<std::string, std::string> entry;  // album -> its entry, for the albums that can be carried
    for (const Album& a : c.albums) {
      make_dirs(raw(user, "public", a.name));
      std::string sample;
      for (const std::string& f : a.files) {
        write_file(raw(user, "public", a.name) + "/" + f, "x");
        // The count takes in every file but the sample must be a name that fits: Beach with
        // "a,b.jpg", "after.jpg" and "z,z.jpg" becomes "Beach|3|after.jpg", and Commas, where none
        // fits, becomes "Commas|2|".
        if (f.find(',') == std::string::npos && carried_name(f)) sample = f;
      }
      if (a.name != "thumb" && a.name.find_first_of(",|:") == std::string::npos && carried_name(a.name)) {
        entry[a.name] = a.name + "|" + std::to_string(a.files.size()) + "|" + sample;
      }
    }
    std::string carried;
    bool thumb_first = false;
    for (const std::string& album : folder_order(data_ + "/" + user + "/public")) {
      // Only a thumb folder met before the first carried album matters; left-out albums ahead of
      // it make no difference.
      if (album == "thumb" && carried.empty()) thumb_first = true;
      if (entry.count(album) == 0) continue;
      carried += (carried.empty() ? "" : ",") + entry[album];
    }
    // The leading comma needs an album to follow it. With the order thumb, "a:b", X the line ends
    // in ",X|1|x.jpg"; with X first it ends in "X|1|x.jpg".
    const std::string body = "\n" + user + ":" + (thumb_first && !carried.empty() ? "," : "") + carried;
    EXPECT_EQ(exchange(request("lsdir", {"user:" + user, "access:public"})),
              "lsdirr:public\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

// "down" leaves out the users whose names the line cannot carry; so does a
// user's own answer, which then has an empty body.
TEST_F(CmdTest, LsdirLeavesOutUsersItCannotCarry) {
  for (const char* user : {"x:y", "u1", "x,y", "x|y", "u2"}) write_file(raw(user, "public", "P") + "/p.jpg", "p");
  std::string body = "\nu1:P|1|p.jpg\nu2:P|1|p.jpg";
  EXPECT_EQ(exchange(request("lsdir", {"user:u1", "access:public", "down:1"})),
            "lsdirr:public\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" + body);
  for (const char* user : {"x:y", "x,y", "x|y"}) {
    SCOPED_TRACE(user);
    for (const char* access : {"public", "private"}) {
      // The length of 0 means that even the line feed and the user name are left out, unlike the
      // answer for a user who merely has no albums.
      EXPECT_EQ(exchange(request("lsdir", {std::string("user:") + user, std::string("access:") + access})),
                std::string("lsdirr:") + access + "\r\nlen:0\r\n\r\n");
    }
  }
}

// ---- file queries

TEST_F(CmdTest, FiAnswersDigestAndSize) {
  write_file(raw("u1", "private", "Trip") + "/abc.txt", "abc");
  EXPECT_EQ(exchange(request("fi", {"access:private", "owner:u1", "dir:Trip", "fname:abc.txt"})),
            "md5:900150983cd24fb0d6963f7d28e17f72\r\nflen:3\r\n\r\n");
  std::string big;
  // The pattern shifts every 256 bytes, so parts of the file read twice or in the wrong order
  // would change the digest.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 7 + (i >> 8));
  write_file(raw("u1", "public", "Trip") + "/big.bin", big);
  std::string path = raw("u1", "public", "Trip") + "/big.bin";
  // The expected digest comes from the separate md5sum program, so the server's result is not
  // checked against its own code.
  FILE* p = popen(("md5sum '" + path + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  // One byte more than the 32 digits read; it stays zero and ends the string.
  char digest[33] = {};
  ASSERT_EQ(fread(digest, 1, 32, p), 32u);
  pclose(p);
  // The value "x" is neither access word, yet the file under public is found, so for this command
  // whatever is not private reads as public.
  EXPECT_EQ(exchange(request("fi", {"access:x", "owner:u1", "dir:Trip", "fname:big.bin"})),
            std::string("md5:") + digest + "\r\nflen:300000\r\n\r\n");
  // Missing file, folder, missing key: no answer.
  make_dirs(raw("u1", "public", "Trip") + "/sub");
  EXPECT_EQ(exchange(request("fi", {"access:x", "owner:u1", "dir:Trip", "fname:none.bin"})), "");
  EXPECT_EQ(exchange(request("fi", {"access:x", "owner:u1", "dir:Trip", "fname:sub"})), "");
  EXPECT_EQ(exchange(request("fi", {"access:x", "dir:Trip", "fname:big.bin"})), "");
}

// The search covers the albums of "user", not of "owner": x.jpg is found although u9 has nothing,
// and y.jpg, which only u2 has, is not. The owner line must still be there, or no answer comes.
TEST_F(CmdTest, HasfileSearchesPrivateThenPublicAlbums) {
  make_dirs(raw("u1", "private", "A"));
  write_file(raw("u1", "private", "B") + "/other.jpg", "o");
  write_file(raw("u1", "public", "P") + "/x.jpg", "x");
  write_file(raw("u2", "private", "Q") + "/y.jpg", "y");
  EXPECT_EQ(exchange(request("hasfile", {"user:u1", "owner:u9", "fname:x.jpg"})), "hasfiler:x.jpg\r\nhas:1\r\n\r\n");
  EXPECT_EQ(exchange(request("hasfile", {"user:u1", "owner:u1", "fname:y.jpg"})), "hasfiler:y.jpg\r\nhas:0\r\n\r\n");
  EXPECT_EQ(exchange(request("hasfile", {"user:u1", "fname:x.jpg"})), "");
  EXPECT_EQ(exchange(request("hasfile", {"user:u1", "owner:u1", "fname:../x.jpg"})), "");
}

TEST_F(CmdTest, HasfileabsResolvesAgainstWorkingFolder) {
  // The working folder belongs to the whole process, so it is remembered here and put back at the
  // end for the tests that follow.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(chdir(tmp_.path.c_str()), 0);
  // These paths have no data folder and no raw part. Private files are looked up under the user
  // and others under the owner, which is why a.jpg is missing in the third case.
  write_file(tmp_.path + "/me/private/Trip/a.jpg", "a");
  write_file(tmp_.path + "/own/shared/Trip/b.jpg", "b");
  const struct {
    std::vector<std::string> lines;
    std::string answer;
  } cases[] = {
      {{"user:me", "access:private", "owner:own", "dir:Trip", "fname:a.jpg"}, "hasfileabsr:a.jpg\r\nhas:1\r\n\r\n"},
      {{"user:me", "access:shared", "owner:own", "dir:Trip", "fname:b.jpg"}, "hasfileabsr:b.jpg\r\nhas:1\r\n\r\n"},
      {{"user:me", "access:shared", "owner:own", "dir:Trip", "fname:a.jpg"}, "hasfileabsr:a.jpg\r\nhas:0\r\n\r\n"},
      {{"user:me", "access:..", "owner:own", "dir:Trip", "fname:b.jpg"}, ""},
      {{"user:me", "access:shared", "owner:own", "fname:b.jpg"}, ""},
  };
  // Failures in this loop do not end the test, so the working folder is restored in any case.
  for (const auto& c : cases) EXPECT_EQ(exchange(request("hasfileabs", c.lines)), c.answer) << c.lines[1];
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(CmdTest, DurAnswersFromTheIndex) {
  make_dirs(raw("u1", "private", "V"));
  ASSERT_FALSE(make_mp4(raw("u1", "private", "V"), 2, "clip.mp4").empty());
  write_file(raw("u1", "private", "V") + "/photo.jpg", std::string(1234, 'p'));
  struct stat clip;
  ASSERT_EQ(stat((raw("u1", "private", "V") + "/clip.mp4").c_str(), &clip), 0);
  // The files were written straight to disk, so the scan has to enter them before the index can
  // answer.
  store::scan_root(server_.index, server_.media, nullptr, tmp_.path);
  // Another user asks about u1's private album, named by "owner".
  EXPECT_EQ(exchange(request("dur", {"user:u2", "access:private", "owner:u1", "dir:V", "fname:clip.mp4"})),
            "fname:clip.mp4\r\nduration:2\r\nflen:" + std::to_string(clip.st_size) + "\r\n\r\n");
  // The photo is known by name, but both values are 0 although the file has 1234 bytes; the real
  // size comes from fsize.
  EXPECT_EQ(exchange(request("dur", {"access:private", "owner:u1", "dir:V", "fname:photo.jpg"})),
            "fname:photo.jpg\r\nduration:0\r\nflen:0\r\n\r\n");
  EXPECT_EQ(exchange(request("dur", {"access:private", "owner:u1", "dir:V", "fname:gone.mp4"})), "");
}

TEST_F(CmdTest, FsizeAndFtime) {
  // The clock is read on both sides of the write, and the later comparison allows one second more,
  // since file times can come from a coarser clock than time().
  time_t before = time(nullptr);
  write_file(raw("u1", "public", "T") + "/a.jpg", std::string(777, 'a'));
  time_t after = time(nullptr);
  std::vector<std::string> q = {"access:public", "owner:u1", "dir:T", "fname:a.jpg"};
  EXPECT_EQ(exchange(request("fsize", q)), "fname:a.jpg\r\nflen:777\r\n\r\n");
  std::string got = exchange(request("ftime", q));
  std::vector<Block> blocks;
  ASSERT_TRUE(parse_blocks(got, &blocks)) << got;
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].lines.size(), 2u);
  EXPECT_EQ(blocks[0].get("fname"), "a.jpg");
  long long ctime = atoll(blocks[0].get("ctime").c_str());
  EXPECT_GE(ctime, before - 1);
  EXPECT_LE(ctime, after + 1);
  // The file name is the last line of the query, so replacing it asks the same thing about a file
  // that is not there.
  q.back() = "fname:none.jpg";
  EXPECT_EQ(exchange(request("fsize", q)), "");
  EXPECT_EQ(exchange(request("ftime", q)), "");
}

TEST_F(CmdTest, DiriconEmptyAndMadeOnDemand) {
  write_file(raw("u1", "private", "Meta") + "/.DS_Store", "m");
  // An album without pictures, and likewise one that does not exist, still gets an answer with
  // zero counts; here silence is not the refusal.
  EXPECT_EQ(exchange(request("diricon", {"user:u1", "dir:Meta"})), "diriconr:private\r\ncount:0\r\nlen:0\r\n\r\n");
  EXPECT_EQ(exchange(request("diricon", {"user:u1", "access:public", "dir:Missing"})),
            "diriconr:public\r\ncount:0\r\nlen:0\r\n\r\n");

  make_dirs(raw("u1", "public", "Trip"));
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
    ASSERT_FALSE(make_jpeg(raw("u1", "public", "Trip"), 320, 240, name).empty());
  std::string first;
  // The icon is made from the first entry the folder lists, which cannot be known beforehand, so
  // the test asks for it before it names the icon file.
  ASSERT_EQ(base::fs::first_entry_name_under(data_.c_str(), raw("u1", "public", "Trip").c_str(), first), 0);
  std::string icon = data_ + "/u1/public/Trip/thumb/" + first + ".jpg";
  const unsigned long made = server_.media.thumb_job_count();
  std::string got = exchange(request("diricon", {"user:u1", "access:pub", "dir:Trip"}));
  // One job for an album of three pictures: only the first is turned into a thumbnail.
  EXPECT_EQ(server_.media.thumb_job_count(), made + 1);
  std::string bytes = read_file(icon);
  ASSERT_GT(bytes.size(), 2u);
  // A JPEG file starts with these two bytes; the size check above keeps the comparison from
  // running on an empty file.
  EXPECT_EQ(bytes.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(got, "diriconr:pub\r\ncount:3\r\nlen:" + std::to_string(bytes.size()) + "\r\n\r\n" + bytes);
  // The stored icon is reused.
  EXPECT_EQ(exchange(request("diricon", {"user:u1", "access:pub", "dir:Trip"})), got);
  EXPECT_EQ(server_.media.thumb_job_count(), made + 1);
}

TEST_F(CmdTest, MkdirCreatesOnceAlsoForDottedNames) {
  g_mkdir_events.clear();
  EXPECT_EQ(exchange(request("mkdir", {"user:u1", "access:private", "dir:New"})), "mkdirr:New\r\ncode:0\r\n\r\n");
  struct stat st;
  EXPECT_EQ(stat((raw("u1", "private", "New")).c_str(), &st), 0);
  EXPECT_EQ(stat((data_ + "/u1/private/New/thumb").c_str(), &st), 0);
  ASSERT_EQ(g_mkdir_events.size(), 1u);
  EXPECT_EQ(g_mkdir_events[0], std::make_pair(std::string("u1"), std::string("New")));
  // The new album is in the index at once, without a scan.
  EXPECT_NE(server_.index.find_album("u1", "private", "New", false), nullptr);

  // A second request for the same name answers -1 and raises no event, so after two albums made
  // and two repeats the list below holds two events.
  EXPECT_EQ(exchange(request("mkdir", {"user:u1", "access:private", "dir:New"})), "mkdirr:New\r\ncode:-1\r\n\r\n");
  EXPECT_EQ(exchange(request("mkdir", {"user:u1", "access:private", "dir:Trip.2024"})),
            "mkdirr:Trip.2024\r\ncode:0\r\n\r\n");
  EXPECT_EQ(stat((raw("u1", "private", "Trip.2024")).c_str(), &st), 0);
  EXPECT_EQ(stat((data_ + "/u1/private/Trip.2024/thumb").c_str(), &st), 0);
  EXPECT_EQ(exchange(request("mkdir", {"user:u1", "access:private", "dir:Trip.2024"})),
            "mkdirr:Trip.2024\r\ncode:-1\r\n\r\n");
  EXPECT_EQ(g_mkdir_events.size(), 2u);
  // No user on the connection, or a name that breaks the rule: no answer.
  EXPECT_EQ(exchange(request("mkdir", {"access:private", "dir:X"})), "");
  EXPECT_EQ(exchange(request("mkdir", {"user:u1", "access:private", "dir:.."})), "");
}

// ---- downloads

class DownloadTest : public CmdTest {
 protected:
  // The base setup must run first, because it sets the data folder on which raw builds.
  void SetUp() override {
    CmdTest::SetUp();
    peer_ = base::net::parse_ipv4("10.77.0.1");
    server_.context.peers().trust(peer_);
    write_file(raw("u1", "public", "Trip") + "/a.jpg", "AAAA-a");
    write_file(raw("u1", "public", "Trip") + "/b.jpg", "bb");
  }
  // Extra header lines must bring their own line ends; the blank line after them closes the
  // request.
  std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
  }
  uint32_t peer_ = 0;
};

TEST_F(DownloadTest, GetSendsExactHeaderThenFile) {
  // The access and dir lines stay empty and the name has a slash in front; both length lines give
  // the 6 bytes of "AAAA-a".
  EXPECT_EQ(exchange(get("/u1/public/Trip/a.jpg"), peer_),
            "HTTP/1.1 200 OK\r\ncmd:push\r\naccess:\r\ndir:\r\nfname:/a.jpg\r\nlen:6\r\n"
            "Content-Length:6\r\nContent-Type:application/x-gzip\r\n\r\nAAAA-a");
}

TEST_F(DownloadTest, GetFromUntrustedPeerIsNotFound) {
  const char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";
  // The file exists and is served to the trusted address, so the refusal here comes from the peer
  // address alone.
  EXPECT_EQ(exchange(get("/u1/public/Trip/a.jpg"), base::net::parse_ipv4("10.77.0.99")), kNotFound);
  EXPECT_EQ(exchange(get("/u1/public/Trip/a.jpg"), 0), kNotFound);
}

TEST_F(DownloadTest, GetRefusals) {
  const char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";
  std::string long_name(128, 'n');
  write_file(raw("u1", "public", "Trip") + "/" + long_name, "z");
  const char* cases[] = {
      "/u1/public/Trip",                 // three parts
      "/u1/public/Trip/a.jpg/more",      // five parts
      "/u1/public/Trip/none.jpg",        // missing file
      "/u1/public/Trip/a.jpg,none.jpg",  // second missing (first one was sent)
      "/../public/Trip/a.jpg",
      "/u1/public/Trip/a.jpg,,b.jpg",
  };
  for (const char* target : cases) {
    std::string got = exchange(get(target), peer_);
    // A shorter answer would make the subtraction below wrap around.
    ASSERT_GE(got.size(), strlen(kNotFound)) << target;
    // Only the end is compared, because in a list of files the first may have been sent before the
    // 404 for the second.
    EXPECT_EQ(got.substr(got.size() - strlen(kNotFound)), kNotFound) << target;
  }
  // A part longer than its field is refused, not cut to a name that exists.
  EXPECT_EQ(exchange(get("/u1/public/Trip/" + long_name + "x"), peer_), kNotFound);
  // This file exists on disk and is refused all the same, so the longest accepted part is below
  // 128 characters.
  EXPECT_EQ(exchange(get("/u1/public/Trip/" + long_name), peer_), kNotFound);
}

TEST_F(DownloadTest, GetKeepAliveServesTwice) {
  std::string one =
      "HTTP/1.1 200 OK\r\ncmd:push\r\naccess:\r\ndir:\r\nfname:/a.jpg\r\nlen:6\r\n"
      "Content-Length:6\r\nContent-Type:application/x-gzip\r\n\r\nAAAA-a";
  std::string two =
      "HTTP/1.1 200 OK\r\ncmd:push\r\naccess:\r\ndir:\r\nfname:/b.jpg\r\nlen:2\r\n"
      "Content-Length:2\r\nContent-Type:application/x-gzip\r\n\r\nbb";
  // Both requests are sent at once. The keep-alive header on the first lets the second be served;
  // without it, as below, the connection ends after one file.
  EXPECT_EQ(exchange(get("/u1/public/Trip/a.jpg", "Connection: keep-alive\r\n") + get("/u1/public/Trip/b.jpg"), peer_),
            one + two);
  EXPECT_EQ(exchange(get("/u1/public/Trip/a.jpg") + get("/u1/public/Trip/b.jpg"), peer_), one);
}

TEST_F(DownloadTest, GetDecodesPercentSpace) {
  write_file(raw("u1", "public", "My Trip") + "/a b.jpg", "space");
  std::string got = exchange(get("/u1/public/My%20Trip/a%20b.jpg"), peer_);
  std::vector<Block> blocks;
  ASSERT_TRUE(parse_blocks(got, &blocks)) << got;
  ASSERT_EQ(blocks.size(), 1u);
  // Both the folder and the file name held %20; the answer gives the decoded name.
  EXPECT_EQ(blocks[0].get("fname"), "/a b.jpg");
  EXPECT_EQ(blocks[0].body, "space");
}

TEST_F(DownloadTest, GetThumbMakesThenReuses) {
  make_dirs(raw("u1", "private", "P"));
  ASSERT_FALSE(make_jpeg(raw("u1", "private", "P"), 320, 240, "pic.jpg").empty());
  const unsigned long made = server_.media.thumb_job_count();
  std::string got = exchange(get("/u1/private/P/pic.jpg?thumb=1"), peer_);
  EXPECT_EQ(server_.media.thumb_job_count(), made + 1);
  // The thumbnail adds .jpg to the full source name, so pic.jpg is stored as pic.jpg.jpg and is
  // sent under that name.
  std::string thumb = read_file(data_ + "/u1/private/P/thumb/pic.jpg.jpg");
  ASSERT_GT(thumb.size(), 2u);
  std::vector<Block> blocks;
  ASSERT_TRUE(parse_blocks(got, &blocks)) << got.substr(0, 300);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].get("fname"), "/pic.jpg.jpg");
  EXPECT_EQ(blocks[0].get("Content-Length"), std::to_string(thumb.size()));
  EXPECT_EQ(blocks[0].body, thumb);
  EXPECT_EQ(exchange(get("/u1/private/P/pic.jpg?thumb=1"), peer_), got);
  // The count has not moved, so the second answer came from the stored file.
  EXPECT_EQ(server_.media.thumb_job_count(), made + 1);
  // No source: nothing to make it from.
  const char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";
  EXPECT_EQ(exchange(get("/u1/private/Nowhere/pic.jpg?thumb=1"), peer_), kNotFound);
}

TEST_F(DownloadTest, PullSendsBlocksWithUserOnFirst) {
  std::string got =
      exchange(request("pull", {"user:me", "access:public", "owner:u1", "dir:Trip", "fname:a.jpg,b.jpg"}));
  // A pull has no HTTP lines, and the user line stands only in the first block; the access and dir
  // lines are empty although the request named both.
  EXPECT_EQ(got,
            "cmd:push\r\naccess:\r\ndir:\r\nfname:/a.jpg\r\nlen:6\r\nuser:me\r\n\r\nAAAA-a"
            "cmd:push\r\naccess:\r\ndir:\r\nfname:/b.jpg\r\nlen:2\r\n\r\nbb");
}

TEST_F(DownloadTest, PullNamesAndRefusals) {
  // A name of 104 characters must pass whole, in a list with a second file after it.
  std::string long_name = std::string(100, 'L') + ".jpg";
  write_file(raw("u1", "public", "Trip") + "/" + long_name, "long");
  std::string got =
      exchange(request("pull", {"access:public", "owner:u1", "dir:Trip", "fname:" + long_name + ",b.jpg"}));
  std::vector<Block> blocks;
  ASSERT_TRUE(parse_blocks(got, &blocks)) << got;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].body, "long");
  EXPECT_EQ(blocks[1].get("fname"), "/b.jpg");
  EXPECT_EQ(blocks[1].body, "bb");

  const std::vector<std::string> refused[] = {
      {"access:public", "owner:u1", "dir:Trip", "fname:none.jpg"},
      {"access:public", "owner:u1", "dir:Trip"},
      {"access:public", "owner:u1", "dir:Trip", "fname:"},
      {"access:public", "owner:..", "dir:Trip", "fname:a.jpg"},
      {"access:public", "owner:u1", "dir:Trip", "fname:a.jpg,../x"},
      {"access:public", "owner:u1", "dir:Trip", "fname:a.jpg," + std::string(256, 'n')},
  };
  // The whole list of names is checked before anything is sent: "a.jpg,../x" yields no bytes,
  // although a.jpg alone would be served.
  for (const auto& lines : refused) EXPECT_EQ(exchange(request("pull", lines)), "") << lines.back();
}

TEST_F(DownloadTest, PullOfTwoHundredFiles) {
  std::string names;
  std::map<std::string, std::string> content;
  for (int i = 0; i < 200; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "f%03d.jpg", i);
    // Sizes run from 1000 to 8363 bytes and the letter changes from file to file, so a body sent
    // under a wrong name is noticed.
    std::string bytes(1000 + i * 37, static_cast<char>('a' + i % 26));
    write_file(raw("u1", "public", "Many") + "/" + name, bytes);
    // Stored with the leading slash, as the fname line carries it.
    content[std::string("/") + name] = bytes;
    names += (i ? "," : "") + std::string(name);
  }
  std::string got = exchange(request("pull", {"access:public", "owner:u1", "dir:Many", "fname:" + names}));
  std::vector<Block> blocks;
  ASSERT_TRUE(parse_blocks(got, &blocks));
  ASSERT_EQ(blocks.size(), 200u);
  // A name that was never written yields a new empty entry and so fails the comparison.
  for (const Block& b : blocks) EXPECT_EQ(b.body, content[b.get("fname")]) << b.get("fname");
}

TEST_F(DownloadTest, FileOverFourGigabytesIsAnnouncedWhole) {
  std::string path = raw("u1", "public", "Big") + "/huge.mp4";
  make_dirs(raw("u1", "public", "Big"));
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // 5368709123 bytes; a length kept in 32 bits would come out as 1073741827.
  const long long size = 5LL * 1024 * 1024 * 1024 + 3;
  // Growing an empty file this way needs almost no disk space where the file system supports
  // holes.
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
  // The 4096 bytes are enough for the whole header, so the test need not read the huge body.
  std::string head = exchange(get("/u1/public/Big/huge.mp4"), peer_, 4096);
  size_t end = head.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(head.substr(0, end + 4),
            "HTTP/1.1 200 OK\r\ncmd:push\r\naccess:\r\ndir:\r\nfname:/huge.mp4\r\nlen:" + std::to_string(size) +
                "\r\nContent-Length:" + std::to_string(size) + "\r\nContent-Type:application/x-gzip\r\n\r\n");
}

TEST_F(DownloadTest, BodyThatBreaksOffEndsTheConnection) {
  std::string path = raw("u1", "public", "Trip") + "/shrinks.mov";
  // 16 MiB is meant to be more than the socket buffers hold, so the server is still in the middle
  // of the body when the test stops reading.
  const size_t size = 16u << 20;
  write_file(path, std::string(size, 's'));
  LoopPeer c(server_.context, [&](proto::Connection* ctx) {
    ctx->peer_ip = peer_;
    proto::set_data_folder(ctx, data_.c_str());
  });
  ASSERT_TRUE(c.ok());
  // Two files are requested, so there is something that could wrongly follow the broken body.
  ASSERT_TRUE(c.send(get("/u1/public/Trip/shrinks.mov,a.jpg")));
  std::string got;
  // Once the header is here the full size has been announced and can no longer be corrected.
  while (got.find("\r\n\r\n") == std::string::npos) {
    std::string piece = c.read_some();
    ASSERT_FALSE(piece.empty());
    got += piece;
  }
  // The file loses its tail while the server waits for the reader.
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  bool closed = false;
  got += c.read_to_close(&closed);
  EXPECT_TRUE(closed);
  c.drop();
  size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  EXPECT_LT(body, size);
  // The client would count any further bytes as part of the promised body, so neither an error
  // answer nor the next file may follow. The body consists of the letter s, so "404" could only
  // come from such an answer.
  EXPECT_EQ(got.find("404"), std::string::npos) << "bytes after a broken body";
  EXPECT_EQ(got.find("fname:/a.jpg"), std::string::npos);
  // A file that broke off does not count as sent.
  EXPECT_EQ(c.context().files_sent, 0);
}

}  // namespace
