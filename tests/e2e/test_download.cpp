// "pull" and plain HTTP GET against a real tavri-server over TCP.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"

namespace {

// Checks the exact bytes the server sends back for files placed straight into its store, so a
// changed header line, order or length fails a test. Every test gets its own server through the
// fixture, which stores two small files first and expects an exit status of 0 at the end. Requests
// are built as text, sent by fetch() on a new connection and compared with a full expected answer,
// headers and body together. A GET works only after present_token() has run, while a pull carries
// its token itself or follows an upload on the same connection that did. Since fetch() reads until
// the server closes, the last request it sends has to be one that ends the connection.
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";

// GoogleTest builds a new fixture, and so a new server object, for each test. That is why every
// test expecting a GET to succeed calls present_token() itself.
class DownloadE2E : public ::testing::Test {
 protected:
  // The sizes matter: "AAAA-a" is 6 bytes and "bb" is 2, and expected blocks further down spell
  // out len:6 and len:2.
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.Stderr();
    put("u1", "public", "Trip", "a.jpg", "AAAA-a");
    put("u1", "public", "Trip", "b.jpg", "bb");
  }
  // Runs after every test body, even one that failed or was skipped, so each test also requires
  // that the server ends with status 0 after its requests.
  void TearDown() override { EXPECT_EQ(server_.Terminate(), 0); }

  // Must match the store's layout, data/user/access/album/raw. The server finds the files only
  // because they are written where it looks for them.
  std::string raw(const std::string& user, const std::string& access, const std::string& album) {
    return server_.data_dir() + "/" + user + "/" + access + "/" + album + "/raw";
  }
  // Writes to disk behind the server's back, with no upload involved, so the download tests do not
  // depend on uploads working. Files may be added while the server runs, and later requests are
  // expected to find them.
  std::string put(const std::string& user, const std::string& access, const std::string& album, const std::string& name,
                  const std::string& bytes) {
    make_dirs(raw(user, access, album));
    return make_file(raw(user, access, album), name, bytes);
  }
  // Any checked request with the right token makes this peer trusted for GET.
  void present_token() {
    // The listing itself is ignored. Waiting for the close makes sure the server has dealt with
    // the token before the next GET, which arrives on another connection: the trust outlives the
    // connection that earned it.
    TClient c;
    ASSERT_TRUE(c.Connect(server_.port()));
    ASSERT_TRUE(c.SendHeaders({{"cmd", "lsdir"}, {"token", server_.token()}, {"user", "u1"}}));
    ASSERT_TRUE(c.WaitClosed());
  }
  // `extra` must be whole header lines, each ending in \r\n, because the empty line that ends the
  // block follows directly. Without a keep-alive line in it the server closes after the answer,
  // which fetch() needs.
  std::string get_request(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  }
  // Uses EXPECT because ASSERT macros return without a value and so cannot be used in a function
  // returning a string. Several requests may be joined in `raw_request`; the result is then all
  // their answers in a row.
  std::string fetch(const std::string& raw_request) {
    TClient c;
    std::string got;
    EXPECT_TRUE(c.Connect(server_.port()));
    EXPECT_TRUE(c.SendRaw(raw_request));
    EXPECT_TRUE(c.ReadUntilClose(&got));
    return got;
  }
  // The token always goes along, so no earlier present_token() is needed. `extra` follows it in
  // the given order and supplies the file's place and names.
  std::string pull(const THeaders& extra) {
    THeaders h = {{"cmd", "pull"}, {"token", server_.token()}};
    h.insert(h.end(), extra.begin(), extra.end());
    return fetch(TClient::BuildHeaders(h));
  }

  TServer server_;
};

// `name` comes without the leading slash, which is added here. The body's size appears twice, as
// len and as Content-Length; for "bb" both are 2. The access and dir lines are there but empty, as
// expected on a connection with no upload before.
std::string get_answer(const std::string& name, const std::string& body) {
  std::string n = std::to_string(body.size());
  return "HTTP/1.1 200 OK\r\ncmd:push\r\naccess:\r\ndir:\r\nfname:/" + name + "\r\nlen:" + n +
         "\r\nContent-Length:" + n + "\r\nContent-Type:application/x-gzip\r\n\r\n" + body;
}

TEST_F(DownloadE2E, GetOnlyForPeersThatPresentedTheToken) {
  EXPECT_EQ(fetch(get_request("/u1/public/Trip/a.jpg")), kNotFound);
  // A wrong token does not make the peer trusted.
  TClient c;
  // The same request present_token() sends, apart from the token, so only the token can explain
  // why the next GET is still refused.
  ASSERT_TRUE(c.Connect(server_.port()));
  ASSERT_TRUE(c.SendHeaders({{"cmd", "lsdir"}, {"token", "wrongtok"}, {"user", "u1"}}));
  ASSERT_TRUE(c.WaitClosed());
  EXPECT_EQ(fetch(get_request("/u1/public/Trip/a.jpg")), kNotFound);
  present_token();
  EXPECT_EQ(fetch(get_request("/u1/public/Trip/a.jpg")), get_answer("a.jpg", "AAAA-a"));
}

TEST_F(DownloadE2E, GetPathsAndKeepAlive) {
  present_token();
  put("u1", "private", "My Trip", "a b.jpg", "with space");
  // %20 is decoded for the album as well as the file name, and fname in the answer shows the plain
  // space.
  EXPECT_EQ(fetch(get_request("/u1/private/My%20Trip/a%20b.jpg")), get_answer("a b.jpg", "with space"));
  // A comma in the last part of the path separates names; each file gets its own complete answer,
  // in the order asked.
  EXPECT_EQ(fetch(get_request("/u1/public/Trip/a.jpg,b.jpg")),
            get_answer("a.jpg", "AAAA-a") + get_answer("b.jpg", "bb"));

  // A path with an album but no file name is refused, and also logged. The "#" searched for below
  // directly follows the URI, so the logged text must end exactly there.
  EXPECT_EQ(fetch(get_request("/u1/public/Trip")), kNotFound);
  EXPECT_NE(server_.Stdout().find("on_cmd_http_get error uri: /u1/public/Trip#"), std::string::npos)
      << server_.Stdout();
  EXPECT_EQ(fetch(get_request("/u1/public/Trip/none.jpg")), kNotFound);
  // Names are answered one by one: a.jpg has already gone out with 200 when the missing name adds
  // its 404.
  EXPECT_EQ(fetch(get_request("/u1/public/Trip/a.jpg,none.jpg")), get_answer("a.jpg", "AAAA-a") + kNotFound);
  // An album part longer than its 127-byte field is refused, never cut.
  std::string album(127, 'T');
  // Only the 127-character album exists. If the server cut the 128-character name in the second
  // request down to 127, it would find this file and answer "cut" instead of 404.
  put("u1", "public", album, "a.jpg", "cut");
  EXPECT_EQ(fetch(get_request("/u1/public/" + album + "/a.jpg")), get_answer("a.jpg", "cut"));
  EXPECT_EQ(fetch(get_request("/u1/public/" + album + "T/a.jpg")), kNotFound);

  std::string keep = "Connection: keep-alive\r\n";
  // All three requests go out in one send. The last has no keep-alive line, so the server closes
  // after it and fetch() can return.
  EXPECT_EQ(fetch(get_request("/u1/public/Trip/a.jpg", keep) + get_request("/u1/public/Trip/b.jpg", keep) +
                  get_request("/u1/public/Trip/a.jpg")),
            get_answer("a.jpg", "AAAA-a") + get_answer("b.jpg", "bb") + get_answer("a.jpg", "AAAA-a"));
  // Without keep-alive the connection ends after the first answer, so the second request, although
  // already sent, gets none.
  EXPECT_EQ(fetch(get_request("/u1/public/Trip/a.jpg") + get_request("/u1/public/Trip/b.jpg")),
            get_answer("a.jpg", "AAAA-a"));

  // Kept alive, the client waits for the second answer without closing first.
  TClient c;
  ASSERT_TRUE(c.Connect(server_.port()));
  std::string block, body;
  // The connection stays open here, so the body is read by its known length of 2; reading until
  // the close would not end after the answer.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.SendRaw(get_request("/u1/public/Trip/b.jpg", keep)));
    ASSERT_TRUE(c.ReadHeaderBlock(&block));
    ASSERT_TRUE(c.ReadExact(2, &body));
    EXPECT_EQ(block + body, get_answer("b.jpg", "bb"));
  }
}

// The header block of a GET's answer for /v.mp4 with `status`, `len` bytes
// following, and `range` (a Content-Range value) when not empty.
std::string video_block(const std::string& status, size_t len, const std::string& range = "") {
  // `len` counts the bytes of this answer, not of the file: for bytes 100-199 of 1000 it is 100,
  // and the full size shows only in `range`, as "100-199/1000".
  std::string n = std::to_string(len);
  return "HTTP/1.1 " + status + "\r\ncmd:push\r\naccess:\r\ndir:\r\nfname:/v.mp4\r\nlen:" + n +
         "\r\nContent-Length:" + n + "\r\n" + (range.empty() ? "" : "Content-Range:bytes " + range + "\r\n") +
         "Content-Type:application/x-gzip\r\n\r\n";
}

// HTTP as a browser or a phone's video player speaks it: HEAD answers the
// GET's header block without the body; a single byte range is answered 206
// with its Content-Range, an unsatisfiable one 416, and what is not one
// single range of bytes gets the whole file; a body sent with a GET is read
// and dropped, never taken for the next request, and one that cannot be read
// (chunked, or too long) ends the connection after the answer. Several
// requests on one kept-alive connection show what follows each answer.
TEST_F(DownloadE2E, HeadRangesAndBodiesAsHttpSays) {
  present_token();
  // Varied content makes a range taken from the wrong offset show up in the comparison, which a
  // file of one repeated byte would hide.
  const std::string video = random_bytes(1000, 7);
  put("u1", "public", "Trip", "v.mp4", video);
  const std::string v = "/u1/public/Trip/v.mp4";
  const std::string keep = "Connection: keep-alive\r\n";
  auto head = [](const std::string& target, const std::string& extra = "") {
    return "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  };
  auto ranged = [&](const std::string& range, const std::string& extra = "") {
    return get_request(v, "Range: " + range + "\r\n" + extra);
  };
  const std::string unsatisfiable =
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range:bytes */1000\r\nContent-Length:0\r\n\r\n";
  const std::string whole = video_block("200 OK", 1000) + video;
  // A valid GET used as a body. If the server took it for a request, an answer for b.jpg would
  // turn up where none is expected.
  const std::string looks_like_a_request = get_request("/u1/public/Trip/b.jpg");
  // Each `sent` must lead the server to close, either because its last request lacks keep-alive or
  // because its body cannot be read; otherwise fetch() would wait for a close that does not come.
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // everything until the server closes
  } cases[] = {
      {"HEAD", head(v), video_block("200 OK", 1000)},
      {"HEAD, then the GET it describes", head(v, keep) + get_request(v), video_block("200 OK", 1000) + whole},
      {"HEAD, then a pull",
       head(v, keep) + TClient::BuildHeaders({{"cmd", "pull"},
                                              {"token", server_.token()},
                                              {"access", "public"},
                                              {"owner", "u1"},
                                              {"dir", "Trip"},
                                              {"fname", "v.mp4"}}),
       video_block("200 OK", 1000) + whole},
      {"HEAD of a missing file", head("/u1/public/Trip/none.mp4"), kNotFound},
      {"bytes 100-199", ranged("bytes=100-199"),
       video_block("206 Partial Content", 100, "100-199/1000") + video.substr(100, 100)},
      {"from 900 on", ranged("bytes=900-"),
       video_block("206 Partial Content", 100, "900-999/1000") + video.substr(900)},
      {"the last 100", ranged("bytes=-100"),
       video_block("206 Partial Content", 100, "900-999/1000") + video.substr(900)},
      {"a suffix longer than the file", ranged("bytes=-5000"),
       video_block("206 Partial Content", 1000, "0-999/1000") + video},
      {"an end past the file", ranged("bytes=950-5000"),
       video_block("206 Partial Content", 50, "950-999/1000") + video.substr(950)},
      {"one byte", ranged("bytes=0-0"), video_block("206 Partial Content", 1, "0-0/1000") + video.substr(0, 1)},
      {"a range, then more on the connection", ranged("bytes=100-199", keep) + get_request("/u1/public/Trip/b.jpg"),
       video_block("206 Partial Content", 100, "100-199/1000") + video.substr(100, 100) + get_answer("b.jpg", "bb")},
      {"HEAD of a range", head(v, "Range: bytes=100-199\r\n"), video_block("206 Partial Content", 100, "100-199/1000")},
      {"starting at the end", ranged("bytes=1000-"), unsatisfiable},
      {"an empty suffix", ranged("bytes=-0"), unsatisfiable},
      {"unsatisfiable, then more on the connection",
       ranged("bytes=2000-2100", keep) + get_request("/u1/public/Trip/b.jpg"),
       unsatisfiable + get_answer("b.jpg", "bb")},
      {"two ranges get the whole file", ranged("bytes=0-1,5-6"), whole},
      {"another unit gets the whole file", ranged("items=0-1"), whole},
      {"a reversed range gets the whole file", ranged("bytes=200-100"), whole},
      {"a list of names takes no range", get_request("/u1/public/Trip/a.jpg,b.jpg", "Range: bytes=0-1\r\n"),
       get_answer("a.jpg", "AAAA-a") + get_answer("b.jpg", "bb")},
      {"a body that looks like a request is dropped",
       get_request(v, keep + "Content-Length: " + std::to_string(looks_like_a_request.size()) + "\r\n") +
           looks_like_a_request + get_request("/u1/public/Trip/a.jpg"),
       whole + get_answer("a.jpg", "AAAA-a")},
      {"a chunked body ends the connection after the answer",
       get_request(v, keep + "Transfer-Encoding: chunked\r\n") + "1e\r\n" + looks_like_a_request + "\r\n0\r\n\r\n",
       whole},
      {"a body too long to read ends the connection after the answer",
       get_request(v, keep + "Content-Length: 100000000\r\n") + looks_like_a_request, whole},
  };
  // Every case runs on a connection of its own through fetch(), so one that leaves unread bytes
  // behind cannot spoil the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(fetch(k.sent), k.answer);
  }
  // A body that arrives after its header block, in pieces, is read and
  // dropped too: the GET is answered once its body is in.
  TClient c;
  ASSERT_TRUE(c.Connect(server_.port()));
  // Announces 5000 bytes but sends none yet, so the server has to wait for the body across several
  // reads.
  ASSERT_TRUE(c.SendRaw(get_request("/u1/public/Trip/b.jpg", keep + "Content-Length: 5000\r\n")));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first piece is the request text filled up with 'x' to 1000 bytes and four more pieces of
    // 1000 follow, exactly the announced 5000. One byte more or less would shift where the next
    // request begins.
    ASSERT_TRUE(c.SendRaw(i == 0 ? looks_like_a_request + std::string(1000 - looks_like_a_request.size(), 'x')
                                 : std::string(1000, 'x')));
  }
  ASSERT_TRUE(c.SendRaw(get_request("/u1/public/Trip/a.jpg")));
  std::string all;
  EXPECT_TRUE(c.ReadUntilClose(&all));
  // b.jpg must appear once, for the GET that carried the body; a second copy would mean the body
  // had been run as a request.
  EXPECT_EQ(all, get_answer("b.jpg", "bb") + get_answer("a.jpg", "AAAA-a"));
}

// The length of a GET's body must be one whole decimal for the body to be
// found and dropped. Any other form ends the connection after the answer, so
// the body is never read as a request; the decimal forms (leading spaces,
// trailing spaces, leading zeros) go on as before.
TEST_F(DownloadE2E, GetBodyLengthThatIsNoWholeDecimalEndsTheConnection) {
  present_token();
  put("u1", "public", "Trip", "v.mp4", "vvvv");
  const std::string keep = "Connection: keep-alive\r\n";
  const std::string body = get_request("/u1/public/Trip/b.jpg");
  const std::string n = std::to_string(body.size());
  const std::string answer = get_answer("v.mp4", "vvvv");
  // The right length written in hexadecimal. A parser that guesses the base would accept it, and
  // one that stops at the first non-digit would read 0.
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%zx", body.size());
  // Several refused forms contain the correct number, such as the size followed by "x" or by a
  // comma and itself again. A lenient parser would find the body's end and answer a.jpg too, so
  // the test would notice. The twenty nines exceed what 64 bits can hold, which checks overflow.
  struct Case {
    std::string length;
    bool dropped;  // the body is dropped and the next request answered
  } cases[] = {
      {n, true},        {"  " + n, true}, {n + "  ", true},     {"000" + n, true},
      {n + "x", false}, {hex, false},     {n + "," + n, false}, {"+" + n, false},
      {"-1", false},    {"", false},      {n + " 1", false},    {"99999999999999999999", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("Content-Length:" + k.length);
    // Three outcomes can be told apart: the body dropped (v.mp4, then a.jpg), the connection ended
    // (v.mp4 alone), or the body wrongly run as a request, which would add b.jpg.
    EXPECT_EQ(fetch(get_request("/u1/public/Trip/v.mp4", keep + "Content-Length:" + k.length + "\r\n") + body +
                    get_request("/u1/public/Trip/a.jpg")),
              k.dropped ? answer + get_answer("a.jpg", "AAAA-a") : answer);
  }
  // Two lengths, even equal ones, cannot both be believed.
  EXPECT_EQ(
      fetch(get_request("/u1/public/Trip/v.mp4", keep + "Content-Length:" + n + "\r\nContent-Length:" + n + "\r\n") +
            body + get_request("/u1/public/Trip/a.jpg")),
      answer);
}

TEST_F(DownloadE2E, GetThumbnailMadeOnDemandThenReused) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  present_token();
  // The folder is made here because the picture is generated in place and does not go through
  // put().
  make_dirs(raw("u1", "private", "P"));
  ASSERT_FALSE(make_jpeg(raw("u1", "private", "P"), 640, 480, "pic.jpg").empty());
  // The thumbnail lies beside raw, and ".jpg" is added to the full file name, giving pic.jpg.jpg;
  // the answer's fname carries that name too.
  std::string thumb_path = server_.data_dir() + "/u1/private/P/thumb/pic.jpg.jpg";
  // The request must come before the file is read: nothing has made a thumbnail yet, as the
  // picture reached the disk without an upload.
  std::string got = fetch(get_request("/u1/private/P/pic.jpg?thumb=1"));
  std::string thumb = read_file(thumb_path);
  ASSERT_FALSE(thumb.empty());
  int w = 0, h = 0;
  EXPECT_EQ(read_jpeg_size(thumb_path, &w, &h), 0);
  EXPECT_EQ(w, 90);
  EXPECT_EQ(got, get_answer("pic.jpg.jpg", thumb));
  // The inode is the evidence of reuse. A thumbnail made again as a new file and moved over the
  // old one would normally have another number, even with identical bytes.
  struct stat first;
  ASSERT_EQ(stat(thumb_path.c_str(), &first), 0);
  EXPECT_EQ(fetch(get_request("/u1/private/P/pic.jpg?thumb=1")), got);
  struct stat second;
  ASSERT_EQ(stat(thumb_path.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "the stored thumbnail was made again";
  EXPECT_EQ(fetch(get_request("/u1/private/Nowhere/pic.jpg?thumb=1")), kNotFound);
}

TEST_F(DownloadE2E, PullBlocks) {
  // Pull blocks have no HTTP status line and no Content-Length. The user from the request comes
  // back in the first block only, and len tells the reader where the next block starts.
  EXPECT_EQ(pull({{"user", "me"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg,b.jpg"}}),
            "cmd:push\r\naccess:\r\ndir:\r\nfname:/a.jpg\r\nlen:6\r\nuser:me\r\n\r\nAAAA-a"
            "cmd:push\r\naccess:\r\ndir:\r\nfname:/b.jpg\r\nlen:2\r\n\r\nbb");
  // At 124 characters this name must come back uncut, and the file after it in the list must still
  // follow.
  std::string long_name = std::string(120, 'L') + ".jpg";
  put("u1", "public", "Trip", long_name, "long");
  EXPECT_EQ(pull({{"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", long_name + ",b.jpg"}}),
            "cmd:push\r\naccess:\r\ndir:\r\nfname:/" + long_name + "\r\nlen:4\r\n\r\nlong" +
                "cmd:push\r\naccess:\r\ndir:\r\nfname:/b.jpg\r\nlen:2\r\n\r\nbb");
  // A refused pull gets no bytes at all, just the close. The last entry names a.jpg, which exists,
  // next to a name of 300 characters: the whole request is refused, not only the bad name.
  const THeaders refused[] = {
      {{"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "none.jpg"}},
      {{"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}},
      {{"access", "public"}, {"owner", "u1"}, {"dir", ".."}, {"fname", "a.jpg"}},
      {{"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg," + std::string(300, 'x')}},
  };
  for (const THeaders& h : refused) EXPECT_EQ(pull(h), "") << h.back().second.substr(0, 40);
}

// A pull after uploads on the same connection: every block carries the latest
// upload's access and album, its times while the access time's seconds are
// not 0, and the uploading user on the first block only.
TEST_F(DownloadE2E, PullAfterPushCarriesTheUploadsValues) {
  // `tma` is the access time, whose seconds decide whether either time is sent back. Both are left
  // empty for an upload without times.
  struct Push {
    std::string access, dir, fname, tma, tmm;
  };
  struct Case {
    const char* what;
    std::vector<Push> pushes;
    std::string first_block;   // block of a.jpg without its last empty line
    std::string second_block;  // block of b.jpg
  };
  // In the third case tma is 0.500000, so its seconds are 0 and both time lines vanish, although
  // tmm holds a real time. In the last case nothing of the first upload may remain in the blocks.
  const Case cases[] = {
      {"times given",
       {{"private", "Holiday", "up.jpg", "1700000000.123456", "1600000000.42"}},
       "cmd:push\r\naccess:private\r\ndir:Holiday\r\nfname:/a.jpg\r\nlen:6\r\n"
       "tma:1700000000.123456\r\ntmm:1600000000.42\r\nuser:u2\r\n",
       "cmd:push\r\naccess:private\r\ndir:Holiday\r\nfname:/b.jpg\r\nlen:2\r\n"
       "tma:1700000000.123456\r\ntmm:1600000000.42\r\n"},
      {"no times",
       {{"public", "Beach", "up.jpg", "", ""}},
       "cmd:push\r\naccess:public\r\ndir:Beach\r\nfname:/a.jpg\r\nlen:6\r\nuser:u2\r\n",
       "cmd:push\r\naccess:public\r\ndir:Beach\r\nfname:/b.jpg\r\nlen:2\r\n"},
      {"access time of second 0",
       {{"public", "Beach", "up.jpg", "0.500000", "1600000000.7"}},
       "cmd:push\r\naccess:public\r\ndir:Beach\r\nfname:/a.jpg\r\nlen:6\r\nuser:u2\r\n",
       "cmd:push\r\naccess:public\r\ndir:Beach\r\nfname:/b.jpg\r\nlen:2\r\n"},
      {"latest of two uploads",
       {{"public", "First", "one.jpg", "1500000000.1", "1500000001.2"},
        {"private", "Second", "two.jpg", "1700000005.5", "1700000006.6"}},
       "cmd:push\r\naccess:private\r\ndir:Second\r\nfname:/a.jpg\r\nlen:6\r\n"
       "tma:1700000005.5\r\ntmm:1700000006.6\r\nuser:u2\r\n",
       "cmd:push\r\naccess:private\r\ndir:Second\r\nfname:/b.jpg\r\nlen:2\r\n"
       "tma:1700000005.5\r\ntmm:1700000006.6\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Uploads and pull are joined into one string so that they share a connection, which is what
    // carries the values over. Only the first upload has token and user; later ones and the pull
    // rely on the connection remembering them.
    std::string request;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      const Push& p = c.pushes[i];
      const std::string body = "uploaded-" + std::to_string(i);
      request += TClient::BuildHeaders(tclient_push_headers(i == 0 ? server_.token() : "", i == 0 ? "u2" : "", p.access,
                                                            p.dir, p.fname, body.size(), p.tma, p.tmm)) +
                 body;
    }
    // The pull names another user's album: the blocks still carry the upload's values.
    request += TClient::BuildHeaders(
        {{"cmd", "pull"}, {"access", "public"}, {"owner", "u1"}, {"dir", "Trip"}, {"fname", "a.jpg,b.jpg"}});
    // The stored blocks stop before the empty line, so "\r\n" is added to end each header before
    // its body. Uploads add nothing to the output: it starts directly with the first pull block.
    EXPECT_EQ(fetch(request), c.first_block + "\r\nAAAA-a" + c.second_block + "\r\nbb");
    const Push& last = c.pushes.back();
    // Confirms that the last body was stored whole under u2. With two uploads, two.jpg must hold
    // "uploaded-1".
    EXPECT_EQ(read_file(raw("u2", last.access, last.dir) + "/" + last.fname),
              "uploaded-" + std::to_string(c.pushes.size() - 1));
  }
}

TEST_F(DownloadE2E, PullOfTwoHundredFilesOnOneConnection) {
  std::string names;
  std::map<std::string, std::string> content;
  for (int i = 0; i < 200; ++i) {
    std::string name = "IMG_" + std::to_string(1000 + i) + ".jpg";
    // Sizes run from 30000 to 30199 and the letter changes from file to file, so a body paired
    // with the wrong header differs in length as well as content.
    std::string bytes(30000 + i, static_cast<char>('A' + i % 26));
    put("u1", "private", "Many", name, bytes);
    // Keyed with a leading slash because that is how fname appears in the blocks.
    content["/" + name] = bytes;
    // 200 names of 12 characters and 199 commas make an fname value of 2599 characters, so this
    // also tests a long header line.
    names += (i ? "," : "") + name;
  }
  TClient c;
  ASSERT_TRUE(c.Connect(server_.port()));
  ASSERT_TRUE(c.SendHeaders({{"cmd", "pull"},
                             {"token", server_.token()},
                             {"access", "private"},
                             {"owner", "u1"},
                             {"dir", "Many"},
                             {"fname", names}}));
  // Reads block by block, taking each body's length from its own header; one wrong len would make
  // the next header read start in the middle of a body.
  for (int i = 0; i < 200; ++i) {
    std::string block, body;
    ASSERT_TRUE(c.ReadHeaderBlock(&block)) << i;
    auto h = TClient::ParseHeaders(block);
    ASSERT_TRUE(c.ReadExact(std::stoul(h["len"]), &body)) << i;
    EXPECT_EQ(body, content[h["fname"]]) << h["fname"];
  }
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(DownloadE2E, FileOverThreeGigabytesArrivesWhole) {
  present_token();
  make_dirs(raw("u1", "public", "Big"));
  std::string path = raw("u1", "public", "Big") + "/long.mov";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // 3221225472 bytes, above the 2147483647 a signed 32-bit number can hold, so a size or offset
  // kept in an int would break. The LL is needed for the same reason: 3 << 30 does not fit a
  // 32-bit int.
  const long long size = 3LL << 30;
  // Writing only the last four bytes gives the file its full length at once. The gap before them
  // reads as zeros and takes hardly any disk space where sparse files are supported.
  ASSERT_EQ(pwrite(fd, "END!", 4, size - 4), 4);
  close(fd);
  TClient c(60000);
  ASSERT_TRUE(c.Connect(server_.port()));
  ASSERT_TRUE(c.SendRaw(get_request("/u1/public/Big/long.mov")));
  std::string block;
  ASSERT_TRUE(c.ReadHeaderBlock(&block));
  auto h = TClient::ParseHeaders(block);
  EXPECT_EQ(h["len"], std::to_string(size));
  EXPECT_EQ(h["Content-Length"], std::to_string(size));
  long long left = size;
  std::string piece;
  while (left > 0) {
    // Reading at most 8 MiB at a time keeps the test from holding 3 GiB in memory; the size
    // divides into exactly 384 such pieces.
    size_t want = static_cast<size_t>(std::min<long long>(left, 8 << 20));
    ASSERT_TRUE(c.ReadExact(want, &piece)) << "stopped " << left << " bytes short";
    left -= static_cast<long long>(want);
  }
  // The marker must be the last thing received, which shows that the transfer reached the file's
  // true end and did not stop early or wrap round.
  EXPECT_EQ(piece.substr(piece.size() - 4), "END!");
  std::string rest;
  EXPECT_TRUE(c.ReadUntilClose(&rest));
  EXPECT_EQ(rest, "");

  // A reader that only looks at the header and leaves does not disturb the server.
  TClient quick;
  // Leaves while almost all of the 3 GiB is still to be sent, so the server's writes start to
  // fail. The small GET and the running() check then show that it survived and still serves
  // others.
  ASSERT_TRUE(quick.Connect(server_.port()));
  ASSERT_TRUE(quick.SendRaw(get_request("/u1/public/Big/long.mov")));
  ASSERT_TRUE(quick.ReadHeaderBlock(&block));
  quick.Close();
  EXPECT_EQ(fetch(get_request("/u1/public/Trip/b.jpg")), get_answer("b.jpg", "bb"));
  EXPECT_TRUE(server_.running());
}

}  // namespace
