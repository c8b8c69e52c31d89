// Names that phones give their albums, files and users freely, with ':' ','
// or '|' in them ("Paris: Day 1", "Kids, 2024", "A|B", "a,b.jpg", "x:y"),
// against a real tavri-server: they are signed in and stored byte for byte,
// an upload behind them on the same connection is stored too, and the answers
// that cannot carry such a name leave its entry out instead of refusing the
// file. Control characters stay refused, and the server's output to a file or
// a pipe holds no terminal escape while a peer's ESC is shown as \x1b.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(sep, pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) return out;
    pos = end + 1;
  }
}

// Bytes of a stored file: `tag` around bytes that a text conversion would
// change (NUL, CR LF, ESC, high bytes), so each file differs from every other.
std::string content_of(const std::string& tag) { return tag + std::string("\0\r\n\x1b\x80\xff", 6) + tag; }

// Entry names of a folder, exactly as the file system holds them, without
// "." and "..". Empty when the folder does not exist.
std::set<std::string> entries_of(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    }
    closedir(d);
  }
  return out;
}

// The first entry of a raw folder in the order the system lists it whose name
// holds no ',': the sample file an album entry of "lsdir" names.
std::string first_sample_of(const std::string& dir) {
  std::string first;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || n == ".DS_Store" || n.find(',') != std::string::npos) continue;
      first = n;
      break;
    }
    closedir(d);
  }
  return first;
}

// Lines of `log` that hold every one of `parts`.
size_t lines_with(const std::string& log, const std::vector<std::string>& parts) {
  size_t n = 0;
  for (const std::string& line : split(log, '\n')) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

// One upload pair on one connection: the first push carries the token and the
// user, the second only its own album and file, as the phone sends a queue.
struct Upload {
  const char* what;
  std::string user, album, first, second;
};

// Every name here is allowed. The albums with ':' ',' '|' and the users with
// them cannot be carried by the "lsdir" summary; "Beach" and "Commas" can, and
// name as their sample the first file without ','.
const Upload kUploads[] = {
    {"plain names", "u2", "Plain", "pl1.jpg", "pl2.jpg"},
    {"album with a colon", "u1", "Paris: Day 1", "p1.jpg", "p2.jpg"},
    {"album with a comma", "u1", "Kids, 2024", "k1.jpg", "k2.jpg"},
    {"album with a bar", "u1", "A|B", "ab1.jpg", "ab2.jpg"},
    {"file with a comma", "u1", "Beach", "a,b.jpg", "after.jpg"},
    {"only files with commas", "u1", "Commas", "c,1.jpg", "a,b%20c+d.jpg"},
    {"user with a colon", "x:y", "Trip", "x1.jpg", "x2.jpg"},
    {"user with a comma", "x,y", "Trip", "y1.jpg", "y2.jpg"},
    {"user with a bar", "x|y", "Trip", "z1.jpg", "z2.jpg"},
};

class SeparatorNamesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
    ASSERT_TRUE(server_.start()) << server_.Stderr();
  }
  void TearDown() override {
    if (server_.pid() > 0) {
      EXPECT_EQ(server_.Terminate(), 0);
    }
  }

  std::string raw(const std::string& user, const std::string& album) const {
    return server_.data_dir() + "/" + user + "/public/" + album + "/raw";
  }

  // Sends both uploads of `u` at once and returns what the server sent before
  // it closed (an upload is never answered); "<not closed>" when it did not.
  std::string push_pair(const Upload& u) {
    const std::string a = content_of(u.user + "/" + u.album + "/" + u.first);
    const std::string b = content_of(u.user + "/" + u.album + "/" + u.second);
    std::string bytes =
        TClient::BuildHeaders(tclient_push_headers(server_.token(), u.user, "public", u.album, u.first, a.size())) + a +
        TClient::BuildHeaders(tclient_push_headers("", "", "public", u.album, u.second, b.size())) + b;
    TClient c(15000);
    if (!c.Connect(server_.port())) return "<no connection>";
    c.SendRaw(bytes);  // a refused first upload may end the connection before all of it is sent
    c.ShutdownWrite();
    std::string got;
    if (!c.ReadUntilClose(&got)) return "<not closed>" + got;
    return got;
  }

  void push_all() {
    for (const Upload& u : kUploads) {
      SCOPED_TRACE(u.what);
      EXPECT_EQ(push_pair(u), "");
    }
  }

  std::string ask(const std::string& cmd, const THeaders& extra) { return tclient_ask(server_, cmd, extra); }

  std::string send_and_read(const std::string& bytes) {
    TClient c(15000);
    std::string got;
    EXPECT_TRUE(c.Connect(server_.port()));
    EXPECT_TRUE(c.SendRaw(bytes));
    EXPECT_TRUE(c.ReadUntilClose(&got));
    return got;
  }

  // The "lsdir" answer as user -> album entries (each exactly
  // name|count|sample), after checking its framing. Fails the test and gives
  // what it could parse when the answer is not well formed.
  std::map<std::string, std::multiset<std::string>> lsdir(const THeaders& extra, const std::string& access) {
    std::map<std::string, std::multiset<std::string>> out;
    std::string got = ask("lsdir", extra);
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) {
      ADD_FAILURE() << "no header block: " << got;
      return out;
    }
    std::string body = got.substr(end + 4);
    EXPECT_EQ(got.substr(0, end + 4), "lsdirr:" + access + "\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n");
    if (body.empty() || body[0] != '\n') {
      ADD_FAILURE() << "body does not start with a newline: " << body;
      return out;
    }
    for (const std::string& line : split(body.substr(1), '\n')) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) {
        ADD_FAILURE() << "user line without ':': " << line;
        continue;
      }
      std::string user = line.substr(0, colon);
      std::string rest = line.substr(colon + 1);
      EXPECT_EQ(out.count(user), 0u) << "user listed twice: " << user;
      std::multiset<std::string>& albums = out[user];
      if (rest.empty()) continue;
      for (const std::string& entry : split(rest, ',')) {
        EXPECT_EQ(split(entry, '|').size(), 3u) << "album entry of " << user << ": '" << entry << "' in " << body;
        albums.insert(entry);
      }
    }
    return out;
  }

  TServer server_;
};

// The value of a "user" line is everything after its first ':', and that whole
// value is the user that signs in.
TEST_F(SeparatorNamesE2E, SignInWithSeparatorsInTheUserName) {
  struct Case {
    const char* what;
    std::string user;
    bool signed_in;
  } cases[] = {
      {"plain", "u1", true},
      {"colons: the line is user:a:b:c", "a:b:c", true},
      {"comma and space", "Kids, 2024", true},
      {"bar", "A|B", true},
      {"line feed", "bob\nx", false},
      {"escape", "bob\x1b[2J", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = send_and_read(TClient::BuildHeaders(
        {{"cmd", "auth"}, {"user", c.user}, {"token", server_.token()}, {"ver", "1"}, {"dev", "phone"}}));
    if (c.signed_in) {
      EXPECT_EQ(got.substr(0, 9), "authr:1\r\n") << got;
      // Registered under the whole value, not a part of it.
      EXPECT_TRUE(server_.WaitForStderr("add user: " + c.user + " => " + c.user + "\n", 10000)) << server_.Stderr();
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

TEST_F(SeparatorNamesE2E, UploadsAreStoredByteForByteAndTheConnectionGoesOn) {
  for (const Upload& u : kUploads) {
    SCOPED_TRACE(u.what);
    EXPECT_EQ(push_pair(u), "");
    const std::string dir = raw(u.user, u.album);
    EXPECT_EQ(entries_of(server_.data_dir() + "/" + u.user + "/public").count(u.album), 1u) << "album folder";
    EXPECT_EQ(entries_of(dir), (std::set<std::string>{u.first, u.second})) << dir;
    EXPECT_EQ(tserver_read_file(dir + "/" + u.first), content_of(u.user + "/" + u.album + "/" + u.first)) << u.first;
    EXPECT_EQ(tserver_read_file(dir + "/" + u.second), content_of(u.user + "/" + u.album + "/" + u.second))
        << u.second << ": the upload after it on the same connection";
  }
}

// "lsdir" leaves out the albums and users whose names its summary cannot
// carry, without a stray separator; "ls" carries every file, since its last
// two fields are fixed. Each left-out name is logged once, however often it
// is left out.
TEST_F(SeparatorNamesE2E, ListingsLeaveOutWhatTheyCannotCarry) {
  push_all();
  const std::multiset<std::string> u1_albums = {"Beach|2|after.jpg", "Commas|2|"};
  const std::multiset<std::string> u2_albums = {"Plain|2|" + first_sample_of(raw("u2", "Plain"))};

  std::map<std::string, std::multiset<std::string>> own = lsdir({{"user", "u1"}, {"access", "public"}}, "public");
  EXPECT_EQ(own, (std::map<std::string, std::multiset<std::string>>{{"u1", u1_albums}}));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("down, round " + std::to_string(round + 1));
    std::map<std::string, std::multiset<std::string>> down =
        lsdir({{"user", "u1"}, {"access", "public"}, {"down", "1"}}, "public");
    EXPECT_EQ(down, (std::map<std::string, std::multiset<std::string>>{{"u1", u1_albums}, {"u2", u2_albums}}));
  }

  struct Listed {
    std::string owner, album;
    std::set<std::string> names;
  } listed[] = {
      {"u1", "Paris: Day 1", {"p1.jpg", "p2.jpg"}},
      {"u1", "Beach", {"a,b.jpg", "after.jpg"}},
      {"u1", "Commas", {"c,1.jpg", "a,b%20c+d.jpg"}},
      {"x:y", "Trip", {"x1.jpg", "x2.jpg"}},
  };
  for (const Listed& l : listed) {
    SCOPED_TRACE("ls " + l.owner + "/" + l.album);
    std::string got = ask("ls", {{"user", "u1"}, {"access", "public"}, {"owner", l.owner}, {"dir", l.album}});
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) {
      ADD_FAILURE() << "no answer: " << got;
      continue;
    }
    std::string body = got.substr(end + 4);
    EXPECT_EQ(got.substr(0, end + 4), "dir:" + l.album + "\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n");
    std::set<std::string> names;
    std::vector<std::string> lines = split(body, '\n');
    EXPECT_EQ(lines.back(), "") << "last line not ended: " << body;
    lines.pop_back();
    for (const std::string& line : lines) {
      // name,duration,size: the name is everything before the last two commas.
      size_t size_at = line.rfind(',');
      size_t dur_at = size_at == std::string::npos || size_at == 0 ? std::string::npos : line.rfind(',', size_at - 1);
      if (dur_at == std::string::npos) {
        ADD_FAILURE() << "line without name,duration,size: " << line;
        continue;
      }
      std::string name = line.substr(0, dur_at);
      EXPECT_EQ(line.substr(size_at + 1), std::to_string(content_of(l.owner + "/" + l.album + "/" + name).size()))
          << line;
      names.insert(name);
    }
    EXPECT_EQ(names, l.names);
  }

  // One line per left-out name, escaped like any peer text.
  const std::vector<std::string> left_out = {"Paris: Day 1", "Kids, 2024", "A|B", "x:y", "x,y", "x|y"};
  auto log = [&] { return server_.Stdout() + server_.Stderr(); };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    for (const std::string& name : left_out) all = all && lines_with(log(), {"left out", name}) > 0;
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = log();
  std::map<std::string, size_t> want, got;
  for (const std::string& name : left_out) want[name] = 1;
  for (const char* carried : {"Beach", "Commas", "Plain"}) want[carried] = 0;
  for (const auto& w : want) got[w.first] = lines_with(text, {"left out", w.first});
  EXPECT_EQ(got, want) << "lines with \"left out\" per name, in:\n" << text;
}

// A user's own "lsdir" line cannot carry a user key with ',' '|' or ':'
// either: the answer is still sent, with an empty body, and the user is
// logged as left out once, however often it asks.
TEST_F(SeparatorNamesE2E, OwnListingOfAUserTheLineCannotCarry) {
  push_all();
  const std::string plain = "\nu2:Plain|2|" + first_sample_of(raw("u2", "Plain"));
  struct Case {
    std::string user, access, want;
  } cases[] = {
      {"x:y", "public", "lsdirr:public\r\nlen:0\r\n\r\n"},
      {"x,y", "public", "lsdirr:public\r\nlen:0\r\n\r\n"},
      {"x|y", "public", "lsdirr:public\r\nlen:0\r\n\r\n"},
      {"x:y", "private", "lsdirr:private\r\nlen:0\r\n\r\n"},
      {"x:y", "public", "lsdirr:public\r\nlen:0\r\n\r\n"},
      {"u2", "public", "lsdirr:public\r\nlen:" + std::to_string(plain.size()) + "\r\n\r\n" + plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.access);
    EXPECT_EQ(ask("lsdir", {{"user", c.user}, {"access", c.access}}), c.want);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lines_with(server_.Stderr(), {"left out user \"x|y\""}) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = server_.Stdout() + server_.Stderr();
  std::map<std::string, size_t> got;
  for (const char* user : {"x:y", "x,y", "x|y", "u2"}) {
    got[user] = lines_with(log, {"left out user \"" + std::string(user) + "\""});
  }
  EXPECT_EQ(got, (std::map<std::string, size_t>{{"x:y", 1}, {"x,y", 1}, {"x|y", 1}, {"u2", 0}})) << log;
}

// Downloads and file facts name one album and one owner each, so every name
// reaches its file; only a file name with ',' cannot be asked for in a list.
TEST_F(SeparatorNamesE2E, DownloadsAndFactsReachNamesWithSeparators) {
  push_all();
  // A checked request makes this peer one that may use plain GET.
  ASSERT_EQ(ask("lsdir", {{"user", "u1"}}).substr(0, 7), "lsdirr:");
  auto pull_answer = [](const std::string& name, const std::string& body) {
    return "cmd:push\r\naccess:\r\ndir:\r\nfname:/" + name + "\r\nlen:" + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  auto get_answer = [](const std::string& name, const std::string& body) {
    std::string n = std::to_string(body.size());
    return "HTTP/1.1 200 OK\r\ncmd:push\r\naccess:\r\ndir:\r\nfname:/" + name + "\r\nlen:" + n +
           "\r\nContent-Length:" + n + "\r\nContent-Type:application/x-gzip\r\n\r\n" + body;
  };
  // A ':' in a GET target is sent encoded: a request line holding a ':' is
  // read as a header line, as every header line is.
  struct Case {
    const char* what;
    std::string owner, album, name;
    std::string get_target;  // empty: "pull"
  } cases[] = {
      {"pull from an album with a colon", "u1", "Paris: Day 1", "p2.jpg", ""},
      {"pull from an album with a comma", "u1", "Kids, 2024", "k1.jpg", ""},
      {"GET from an album with a bar", "u1", "A|B", "ab2.jpg", "/u1/public/A%7CB/ab2.jpg"},
      {"GET of a user with a colon", "x:y", "Trip", "x1.jpg", "/x%3Ay/public/Trip/x1.jpg"},
      {"pull of a user with a bar", "x|y", "Trip", "z2.jpg", ""},
      {"pull of a user with a comma", "x,y", "Trip", "y1.jpg", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = content_of(c.owner + "/" + c.album + "/" + c.name);
    if (c.get_target.empty()) {
      EXPECT_EQ(send_and_read(TClient::BuildHeaders({{"cmd", "pull"},
                                                     {"token", server_.token()},
                                                     {"access", "public"},
                                                     {"owner", c.owner},
                                                     {"dir", c.album},
                                                     {"fname", c.name}})),
                pull_answer(c.name, body));
    } else {
      EXPECT_EQ(send_and_read("GET " + c.get_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                get_answer(c.name, body));
    }
  }
  struct Fact {
    std::string owner, album, name;
  } facts[] = {
      {"u1", "Beach", "a,b.jpg"},
      {"u1", "Commas", "a,b%20c+d.jpg"},
      {"x:y", "Trip", "x2.jpg"},
  };
  for (const Fact& f : facts) {
    SCOPED_TRACE("fsize " + f.owner + "/" + f.album + "/" + f.name);
    EXPECT_EQ(ask("fsize", {{"access", "public"}, {"owner", f.owner}, {"dir", f.album}, {"fname", f.name}}),
              "fname:" + f.name +
                  "\r\nflen:" + std::to_string(content_of(f.owner + "/" + f.album + "/" + f.name).size()) + "\r\n\r\n");
  }
}

// A control character in any name still refuses the upload and ends the
// connection: neither it nor the upload queued behind it is stored.
TEST_F(SeparatorNamesE2E, ControlCharactersAreStillRefused) {
  const Upload refused[] = {
      {"album with a line feed", "u3", "Day\n1", "r1.jpg", "next1.jpg"},
      {"album with an escape", "u3", "Red\x1b[31m", "r2.jpg", "next2.jpg"},
      {"file with a line feed", "u3", "Safe", "a\nb.jpg", "next3.jpg"},
      {"file with an escape", "u3", "Safe", "a\x1b[2J.jpg", "next4.jpg"},
      {"file with a carriage return", "u3", "Safe", "a\rb.jpg", "next5.jpg"},
      {"file with a NUL", "u3", "Safe", std::string("a\0b.jpg", 7), "next6.jpg"},
      {"file with DEL", "u3", "Safe", "a\x7f.jpg", "next7.jpg"},
      {"user with a line feed", "bob\nx", "Safe", "r8.jpg", "next8.jpg"},
      {"user with an escape", "bob\x1b", "Safe", "r9.jpg", "next9.jpg"},
  };
  for (const Upload& u : refused) {
    SCOPED_TRACE(u.what);
    EXPECT_EQ(push_pair(u), "");
    EXPECT_EQ(entries_of(raw(u.user, u.album)), std::set<std::string>{});
    EXPECT_EQ(entries_of(raw(u.user, "Safe")).count(u.second), 0u) << "the upload after a refused one was stored";
  }
  // Nothing anywhere below the data folder has a control byte in its name.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(server_.data_dir(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (unsigned char ch : name) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << it->path();
  }
}

// The server's standard output and error written to files, or to pipes as the
// journal reads them: no byte 0x1b at all, while the ESC of a peer's refused
// name and of a wrong token show as the text \x1b.
TEST(SeparatorNamesLog, OutputToFileOrPipeHoldsNoEscapeByte) {
  if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
  struct Case {
    const char* what;
    bool through_pipes;
  } cases[] = {{"files", false}, {"pipes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TServerOptions opt;
    std::string wrapper_dir;
    if (c.through_pipes) {
      // The server itself writes into two pipes; a cat behind each copies
      // them into the log files the launcher reads.
      std::string tmpl = std::filesystem::temp_directory_path().string() + "/tavri-pipes-XXXXXX";
      ASSERT_NE(::mkdtemp(&tmpl[0]), nullptr);
      wrapper_dir = tmpl;
      opt.bin = wrapper_dir + "/tavri-server.sh";
      {
        std::ofstream w(opt.bin, std::ios::trunc);
        w << "#!/bin/bash\nexec '" << tserver_default_bin() << "' \"$@\" > >(exec cat) 2> >(exec cat >&2)\n";
      }
      ASSERT_EQ(::chmod(opt.bin.c_str(), 0700), 0);
    }
    TServer server(opt);
    ASSERT_TRUE(server.start()) << server.Stderr();
    for (int fd : {1, 2}) {
      struct stat st;
      ASSERT_EQ(::stat(("/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd)).c_str(), &st), 0);
      EXPECT_EQ(S_ISFIFO(st.st_mode), c.through_pipes) << "fd " << fd;
    }

    // A refused album name with a terminal escape in it, on a checked connection.
    {
      TClient t(15000);
      ASSERT_TRUE(t.Connect(server.port()));
      t.SendRaw(
          TClient::BuildHeaders(tclient_push_headers(server.token(), "u1", "public", "Red\x1b[31mAlbum", "a.jpg", 4)) +
          "DATA");
      t.ShutdownWrite();
      std::string got;
      EXPECT_TRUE(t.ReadUntilClose(&got));
      EXPECT_EQ(got, "");
    }
    // A wrong token with escapes: an error line of the server.
    {
      TClient t(15000);
      ASSERT_TRUE(t.Connect(server.port()));
      ASSERT_TRUE(t.SendHeaders({{"cmd", "ls"}, {"user", "u1"}, {"token", "w\x1b[2Jrong"}}));
      EXPECT_TRUE(t.WaitClosed());
    }
    const std::vector<std::string> shown = {"Red\\x1b[31mAlbum", "w\\x1b[2Jrong"};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto all_shown = [&] {
      std::string log = server.Stdout() + server.Stderr();
      for (const std::string& s : shown) {
        if (log.find(s) == std::string::npos) return false;
      }
      return true;
    };
    while (!all_shown() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.Terminate(), 0);
    if (!wrapper_dir.empty()) std::filesystem::remove_all(wrapper_dir);
    const std::string out = server.AllStdout();
    const std::string err = server.AllStderr();
    EXPECT_NE(out.find("[ERROR] "), std::string::npos) << "no error line was written: " << out;
    for (const std::string& s : shown) {
      EXPECT_NE((out + err).find(s), std::string::npos) << s << " not in the log:\n" << out << err;
    }
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "ESC byte on stdout:\n" << out;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "ESC byte on stderr:\n" << err;
  }
}

}  // namespace
