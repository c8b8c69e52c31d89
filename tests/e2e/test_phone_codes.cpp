// A pairing code per phone, against a real tavri-server: each phone's code
// opens its own user's albums and every public album, another user's private
// album looks absent, the shared code opens everything until it is turned
// off, and a forgotten phone is shut out at once without being slowed as a
// guesser.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"

namespace {

const char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";

// A long sign-in delay after three free failures: a slowed answer would not
// arrive within the client's time-out, so slowing shows as a failed read.
TServerOptions slow_guessing() {
  TServerOptions o;
  o.env.push_back({"TAVRI_TEST_LIMITS", "auth_free_failures=3,auth_delay_ms=60000,auth_delay_max_ms=60000"});
  return o;
}

// The code of the "tv://IP:PORT,token:CODE" line printed by --add-phone.
std::string code_of(const std::string& out) {
  size_t at = out.find(",token:");
  if (at == std::string::npos) return std::string();
  return out.substr(at + 7, 8);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class PhoneCodesE2E : public ::testing::Test {
 protected:
  PhoneCodesE2E() : server_(slow_guessing()) {}

  void SetUp() override {
    code_a_ = add_phone("alice-phone");
    code_b_ = add_phone("bob-phone");
    ASSERT_EQ(code_a_.size(), 8u);
    ASSERT_EQ(code_b_.size(), 8u);
    ASSERT_NE(code_a_, code_b_);
    ASSERT_TRUE(server_.start()) << server_.Stderr();
    ASSERT_NE(server_.token(), code_a_);
    // The first sign-in binds each code to its user key, which has no albums
    // yet: the phone's own backups come after it.
    ASSERT_EQ(auth(code_a_, "alice"), 1);
    ASSERT_EQ(auth(code_b_, "bob"), 1);
    put("alice", "private", "Secret", "p.jpg", "alice-private-bytes");
    put("alice", "public", "Shared", "q.jpg", "alice-public-bytes");
    put("bob", "private", "Own", "b.jpg", "bob-private-bytes");
  }
  void TearDown() override { EXPECT_EQ(server_.Terminate(), 0); }

  // A new phone's code; with `user`, bound to that user key at once.
  std::string add_phone(const std::string& label, const std::string& user = std::string()) {
    std::vector<std::string> args{"--add-phone", label};
    if (!user.empty()) args.insert(args.end(), {"--user", user});
    TRunResult r = server_.Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return code_of(r.out);
  }
  void put(const std::string& user, const std::string& access, const std::string& album, const std::string& name,
           const std::string& bytes) {
    std::ofstream(server_.MakeRaw(user, access, album) + "/" + name, std::ios::binary) << bytes;
  }
  // Everything the server answers to one request, until it closes.
  std::string ask(const std::string& from, const THeaders& h) {
    TClient c;
    std::string got;
    EXPECT_TRUE(c.ConnectFrom(from, server_.port()));
    EXPECT_TRUE(c.SendHeaders(h));
    EXPECT_TRUE(c.ReadUntilClose(&got));
    return got;
  }
  // 1 or 0 from "authr", -1 when no answer arrived in time.
  int auth(const std::string& code, const std::string& user, const std::string& from = "127.0.0.1",
           int timeout_ms = 15000) {
    TClient c(timeout_ms);
    std::string block;
    if (!c.ConnectFrom(from, server_.port())) return -1;
    if (!c.SendHeaders({{"cmd", "auth"}, {"user", user}, {"token", code}, {"ver", "1"}})) return -1;
    if (!c.ReadHeaderBlock(&block)) return -1;
    if (block.rfind("authr:1\r\n", 0) == 0) return 1;
    return block.rfind("authr:0\r\n", 0) == 0 ? 0 : -1;
  }
  std::string get(const std::string& from, const std::string& target) {
    TClient c;
    std::string got;
    EXPECT_TRUE(c.ConnectFrom(from, server_.port()));
    EXPECT_TRUE(c.SendRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(c.ReadUntilClose(&got));
    return got;
  }

  TServer server_;
  std::string code_a_;
  std::string code_b_;
};

struct File {
  const char* owner;
  const char* access;
  const char* album;
  const char* name;
  const char* bytes;
};

struct Reader {
  const char* what;
  int code;  // 0 A, 1 B, 2 the shared code
  const char* user;
  const char* from;  // its own address, so that GET trust of one does not serve another
};

TEST_F(PhoneCodesE2E, EachCodeReadsItsOwnUserAndEveryPublicAlbum) {
  const File alice_private{"alice", "private", "Secret", "p.jpg", "alice-private-bytes"};
  const File alice_public{"alice", "public", "Shared", "q.jpg", "alice-public-bytes"};
  const File bob_private{"bob", "private", "Own", "b.jpg", "bob-private-bytes"};
  const Reader a{"code A", 0, "alice", "127.0.0.2"};
  const Reader b{"code B", 1, "bob", "127.0.0.3"};
  const Reader shared{"shared code", 2, "carol", "127.0.0.4"};
  struct Case {
    Reader reader;
    File file;
    bool opens;
  } cases[] = {
      {a, alice_private, true}, {b, alice_private, false}, {shared, alice_private, true},
      {a, alice_public, true},  {b, alice_public, true},   {shared, alice_public, true},
      {a, bob_private, false},  {b, bob_private, true},    {shared, bob_private, true},
  };
  const std::string codes[] = {code_a_, code_b_, server_.token()};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reader.what) + " reading " + c.file.owner + "/" + c.file.access + "/" + c.file.name);
    const std::string code = codes[c.reader.code];
    const THeaders file = {{"user", c.reader.user},
                           {"access", c.file.access},
                           {"owner", c.file.owner},
                           {"dir", c.file.album},
                           {"fname", c.file.name}};
    auto request = [&](const std::string& cmd) {
      THeaders h = {{"cmd", cmd}, {"token", code}};
      h.insert(h.end(), file.begin(), file.end());
      return ask(c.reader.from, h);
    };
    const std::string pulled = request("pull");
    const std::string fi = request("fi");
    const std::string dur = request("dur");
    const std::string fsize = request("fsize");
    const std::string ftime = request("ftime");
    // The request above made this address trusted for plain GET with this code.
    const std::string got = get(
        c.reader.from, std::string("/") + c.file.owner + "/" + c.file.access + "/" + c.file.album + "/" + c.file.name);
    if (c.opens) {
      EXPECT_NE(pulled.find(c.file.bytes), std::string::npos) << pulled;
      EXPECT_EQ(fi.rfind("md5:", 0), 0u) << fi;
      EXPECT_EQ(dur.rfind(std::string("fname:") + c.file.name, 0), 0u) << dur;
      EXPECT_NE(fsize.find("flen:" + std::to_string(std::string(c.file.bytes).size())), std::string::npos) << fsize;
      EXPECT_EQ(ftime.rfind(std::string("fname:") + c.file.name + "\r\nctime:", 0), 0u) << ftime;
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
      EXPECT_NE(got.find(c.file.bytes), std::string::npos) << got;
    } else {
      // Exactly what a file that does not exist gets: nothing, and 404 for GET.
      EXPECT_EQ(pulled, "");
      EXPECT_EQ(fi, "");
      EXPECT_EQ(dur, "");
      EXPECT_EQ(fsize, "");
      EXPECT_EQ(ftime, "");
      EXPECT_EQ(got, kNotFound);
    }
  }
  // The codes are secrets: nothing the server wrote carries them.
  EXPECT_EQ(server_.AllStderr().find(code_a_), std::string::npos);
  EXPECT_EQ(server_.AllStdout().find(code_a_), std::string::npos);
}

TEST_F(PhoneCodesE2E, ACodeIsValidOnlyWithItsUserKey) {
  EXPECT_EQ(auth(code_a_, "bob"), 0);
  EXPECT_EQ(ask("127.0.0.5", {{"cmd", "lsdir"}, {"token", code_a_}, {"user", "bob"}}), "");
  EXPECT_EQ(ask("127.0.0.5", {{"cmd", "pull"},
                              {"token", code_a_},
                              {"user", "bob"},
                              {"access", "private"},
                              {"owner", "bob"},
                              {"dir", "Own"},
                              {"fname", "b.jpg"}}),
            "");
  // A later request on the same connection cannot switch the user key either.
  TClient c;
  ASSERT_TRUE(c.ConnectFrom("127.0.0.5", server_.port()));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(code_a_, "alice", "private", "Up", "one.jpg", 3)));
  ASSERT_TRUE(c.SendRaw("one"));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers("", "bob", "private", "Up", "two.jpg", 3)));
  ASSERT_TRUE(c.SendRaw("two"));
  std::string rest;
  EXPECT_TRUE(c.ReadUntilClose(&rest));
  struct stat st;
  EXPECT_EQ(stat((server_.data_dir() + "/alice/private/Up/raw/one.jpg").c_str(), &st), 0);
  EXPECT_NE(stat((server_.data_dir() + "/bob/private/Up/raw/two.jpg").c_str(), &st), 0);
  // Its owner still signs in.
  EXPECT_EQ(auth(code_a_, "alice"), 1);
}

TEST_F(PhoneCodesE2E, TheSharedCodeOpensEverythingUntilTurnedOff) {
  const std::string shared = server_.token();
  EXPECT_EQ(auth(shared, "carol"), 1);
  TRunResult r = server_.Run({"--shared-code", "off"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(server_.WaitForStderr("shared code off", 15000)) << server_.Stderr();
  EXPECT_EQ(auth(shared, "carol"), 0);
  EXPECT_EQ(ask("127.0.0.6", {{"cmd", "pull"},
                              {"token", shared},
                              {"user", "carol"},
                              {"access", "public"},
                              {"owner", "alice"},
                              {"dir", "Shared"},
                              {"fname", "q.jpg"}}),
            "");
  EXPECT_EQ(auth(code_a_, "alice"), 1);
  TRunResult on = server_.Run({"--shared-code", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  // The line of the start said "on" already: wait for a second one.
  for (int i = 0; i < 300 && count_of(server_.Stderr(), "shared code on") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(count_of(server_.Stderr(), "shared code on"), 2u) << server_.Stderr();
  EXPECT_EQ(auth(shared, "carol"), 1);
  // The shared code presented while it was off is a known code, not a guess:
  // it never reaches the log.
  EXPECT_EQ(count_of(server_.Stdout() + server_.Stderr(), shared), 0u) << server_.Stdout();
}

TEST_F(PhoneCodesE2E, ForgettingAPhoneShutsItOutAtOnce) {
  // GET trust of A's address, and an upload of A under way.
  EXPECT_EQ(ask("127.0.0.7", {{"cmd", "lsdir"}, {"token", code_a_}, {"user", "alice"}}).rfind("lsdirr:", 0), 0u);
  EXPECT_EQ(get("127.0.0.7", "/alice/public/Shared/q.jpg").rfind("HTTP/1.1 200 OK", 0), 0u);
  server_.MakeRaw("alice", "private", "Up");
  TClient up;
  ASSERT_TRUE(up.ConnectFrom("127.0.0.7", server_.port()));
  ASSERT_TRUE(up.SendHeaders(tclient_push_headers(code_a_, "alice", "private", "Up", "half.jpg", 100000)));
  ASSERT_TRUE(up.SendRaw(std::string(1000, 'x')));

  TRunResult r = server_.Run({"--forget-phone", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The server ends the upload's connection by itself.
  EXPECT_TRUE(up.WaitClosed());
  struct stat st;
  EXPECT_NE(stat((server_.data_dir() + "/alice/private/Up/raw/half.jpg").c_str(), &st), 0);
  EXPECT_EQ(auth(code_a_, "alice"), 0);
  EXPECT_EQ(get("127.0.0.7", "/alice/public/Shared/q.jpg"), kNotFound);
  // The other phone goes on, and the albums stay.
  EXPECT_EQ(auth(code_b_, "bob"), 1);
  EXPECT_NE(ask("127.0.0.8", {{"cmd", "pull"},
                              {"token", code_b_},
                              {"user", "bob"},
                              {"access", "public"},
                              {"owner", "alice"},
                              {"dir", "Shared"},
                              {"fname", "q.jpg"}})
                .find("alice-public-bytes"),
            std::string::npos);
  EXPECT_EQ(stat((server_.data_dir() + "/alice/private/Secret/raw/p.jpg").c_str(), &st), 0);

  TRunResult list = server_.Run({"--phones"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("alice-phone\n  user:      alice\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("ended (forgotten)"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("bob-phone\n  user:      bob\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find(code_a_), std::string::npos);
  EXPECT_EQ(list.out.find(code_b_), std::string::npos);
}

TEST_F(PhoneCodesE2E, AForgottenCodeIsAKnownPhoneNotAGuesser) {
  TRunResult r = server_.Run({"--forget-phone", "alice-phone"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(server_.WaitForStderr("phone codes: 1 in use, 1 ended", 15000)) << server_.Stderr();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(auth(code_a_, "alice", "127.0.0.9"), 0);
  }
  // The person pairs a new phone for alice; a running server takes it up.
  const std::string fresh = add_phone("alice-new", "alice");
  ASSERT_TRUE(server_.WaitForStderr("phone codes: 2 in use, 1 ended", 15000)) << server_.Stderr();
  EXPECT_EQ(auth(fresh, "alice", "127.0.0.9"), 1);
  EXPECT_EQ(count_of(server_.Stderr(), "alice's phone uses an old pairing code: scan the new one"), 1u)
      << server_.Stderr();
  EXPECT_EQ(count_of(server_.Stdout(), "token is error"), 0u) << server_.Stdout();

  // Unknown codes from another address are slowed as before: past the free
  // failures the next answer waits for the long delay.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(auth("0badc0de", "alice", "127.0.0.10"), 0);
  EXPECT_EQ(auth(fresh, "alice", "127.0.0.10", 3000), -1);
}

TEST_F(PhoneCodesE2E, ThePhoneListCountsWhatEachPhoneSent) {
  server_.MakeRaw("bob", "public", "Sent");
  TClient c;
  ASSERT_TRUE(c.ConnectFrom("127.0.0.11", server_.port()));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(code_b_, "bob", "public", "Sent", "one.jpg", 5)));
  ASSERT_TRUE(c.SendRaw("12345"));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers("", "", "public", "Sent", "two.jpg", 7)));
  ASSERT_TRUE(c.SendRaw("1234567"));
  c.ShutdownWrite();
  ASSERT_TRUE(c.WaitClosed());
  // The running server writes its counts to phones.json every few seconds.
  const std::string bob = "bob-phone\n  user:      bob\n  paired on: ";
  std::string out;
  for (int i = 0; i < 150; ++i) {
    out = server_.Run({"--phones"}).out;
    if (out.find("received:  2 files, 12 bytes") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  size_t at = out.find(bob);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string block = out.substr(at, out.find("  code:", at) - at);
  EXPECT_NE(block.find("from 127.0.0.11"), std::string::npos) << block;
  EXPECT_NE(block.find("received:  2 files, 12 bytes"), std::string::npos) << block;
  // Alice's phone sent nothing.
  EXPECT_NE(out.find("alice-phone\n"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "received:  0 files"), 1u) << out;
}

// A pull of USER/ACCESS/ALBUM/NAME with `code` signed in as `user`.
THeaders pull_of(const std::string& code, const std::string& user, const File& f) {
  return {{"cmd", "pull"},    {"token", code},  {"user", user},   {"access", f.access},
          {"owner", f.owner}, {"dir", f.album}, {"fname", f.name}};
}

TEST_F(PhoneCodesE2E, ANewCodeTakesNoUserKeyThatIsOthersUntilAllowed) {
  const File alice_private{"alice", "private", "Secret", "p.jpg", "alice-private-bytes"};
  put("dave", "public", "Garden", "d.jpg", "dave-bytes");
  struct Case {
    const char* user;
    const char* question;  // empty: bound at once
  } cases[] = {
      // Another phone's code and albums; albums alone; nothing yet.
      {"alice", "A new phone signs in as alice, who is already paired as alice-phone: is it hers?"},
      {"dave", "A new phone signs in as dave, who already has albums here: is it hers?"},
      {"erin", ""},
  };
  std::vector<std::string> codes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    codes.push_back(add_phone(std::string("guest-") + c.user));
    ASSERT_EQ(codes.back().size(), 8u);
    const std::string from = "127.0.1." + std::to_string(codes.size());
    ASSERT_TRUE(server_.WaitForStderr("phone codes: " + std::to_string(2 + codes.size()) + " in use", 15000))
        << server_.Stderr();
    if (*c.question == '\0') {
      EXPECT_EQ(auth(codes.back(), c.user, from), 1);
      continue;
    }
    // Refused as a wrong code is, and asked again and again without being
    // slowed (past the three free failures a slowed answer would not come).
    for (int i = 0; i < 6; ++i) EXPECT_EQ(auth(codes.back(), c.user, from, 3000), 0) << i;
    EXPECT_TRUE(server_.WaitForStderr(c.question, 15000)) << server_.Stderr();
    EXPECT_EQ(count_of(server_.Stderr(), c.question), 1u) << server_.Stderr();
    TRunResult list = server_.Run({"--phones"});
    EXPECT_NE(list.out.find(std::string("Question: ") + c.question), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(std::string("guest-") + c.user + "\n  user:      (not signed in yet)"), std::string::npos)
        << list.out;
  }

  // The guest code as alice: her private file is neither served nor replaced.
  const std::string& guest = codes[0];
  EXPECT_EQ(ask("127.0.1.1", pull_of(guest, "alice", alice_private)), "");
  {
    TClient c;
    ASSERT_TRUE(c.ConnectFrom("127.0.1.1", server_.port()));
    const std::string bytes = "OVERWRITTEN BY GUEST";
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(guest, "alice", "private", "Secret", "p.jpg", bytes.size())));
    c.SendRaw(bytes);
    std::string rest;
    EXPECT_TRUE(c.ReadUntilClose(&rest));
  }
  EXPECT_EQ(get("127.0.1.1", "/alice/private/Secret/p.jpg"), kNotFound);
  EXPECT_EQ(tserver_read_file(server_.data_dir() + "/alice/private/Secret/raw/p.jpg"), "alice-private-bytes");

  // Allowed by the person: its next sign-in as alice is let in.
  TRunResult allow = server_.Run({"--allow-phone", "guest-alice"});
  ASSERT_EQ(allow.status, 0) << allow.err;
  int signed_in = 0;
  for (int i = 0; i < 100 && signed_in != 1; ++i) {
    signed_in = auth(guest, "alice", "127.0.1.1");
    if (signed_in != 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(signed_in, 1);
  EXPECT_NE(ask("127.0.1.1", pull_of(guest, "alice", alice_private)).find("alice-private-bytes"), std::string::npos);
  // Refused: its code ends; dave's albums stay.
  TRunResult refuse = server_.Run({"--refuse-phone", "guest-dave"});
  ASSERT_EQ(refuse.status, 0) << refuse.err;
  TRunResult list = server_.Run({"--phones"});
  EXPECT_NE(list.out.find("guest-alice\n  user:      alice\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("Question:"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("guest-dave\n  user:      (not signed in yet)"), std::string::npos) << list.out;
  EXPECT_EQ(count_of(list.out, "ended (forgotten)"), 1u) << list.out;
  EXPECT_EQ(tserver_read_file(server_.data_dir() + "/dave/public/Garden/raw/d.jpg"), "dave-bytes");
  EXPECT_EQ(server_.Run({"--allow-phone", "guest-dave"}).status, 1) << "an ended code has no question";
  EXPECT_EQ(server_.Run({"--allow-phone", "nobody"}).status, 1);
}

TEST_F(PhoneCodesE2E, ASecondPhoneAddedForAUserIsBoundAtOnce) {
  const File alice_private{"alice", "private", "Secret", "p.jpg", "alice-private-bytes"};
  const std::string second = add_phone("alice-tablet", "alice");
  ASSERT_EQ(second.size(), 8u);
  TRunResult list = server_.Run({"--phones"});
  EXPECT_NE(list.out.find("alice-tablet\n  user:      alice\n"), std::string::npos) << list.out;
  ASSERT_TRUE(server_.WaitForStderr("phone codes: 3 in use", 15000)) << server_.Stderr();
  EXPECT_EQ(auth(second, "alice", "127.0.1.9"), 1);
  EXPECT_NE(ask("127.0.1.9", pull_of(second, "alice", alice_private)).find("alice-private-bytes"), std::string::npos);
  // Bound to alice, it is no one else's.
  EXPECT_EQ(auth(second, "bob", "127.0.1.9"), 0);
  for (const char* bad : {"a/b", "..", "x\ty"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(server_.Run({"--add-phone", "odd", "--user", bad}).status, 1);
  }
}

TEST_F(PhoneCodesE2E, EndingACodeEndsItsGetUnderWay) {
  constexpr size_t kBody = 48u << 20;
  put("alice", "public", "Films", "long.mp4", std::string(kBody, 'v'));
  struct Case {
    const char* what;
    int code;  // 0 A, 2 the shared code
    const char* user;
    const char* from;
    std::vector<std::string> command;
    const char* taken_up;  // the server's line once it has read phones.json again
  } cases[] = {
      {"shared code off", 2, "carol", "127.0.1.10", {"--shared-code", "off"}, "shared code off"},
      {"phone forgotten", 0, "alice", "127.0.1.11", {"--forget-phone", "alice-phone"}, "1 in use, 1 ended"},
  };
  const std::string codes[] = {code_a_, code_b_, server_.token()};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // GET trust of the address, then a GET whose body is read only in part.
    EXPECT_EQ(ask(k.from, {{"cmd", "lsdir"}, {"token", codes[k.code]}, {"user", k.user}}).rfind("lsdirr:", 0), 0u);
    TClient c;
    ASSERT_TRUE(c.ConnectFrom(k.from, server_.port()));
    // A small receive window, as a phone on a slow network has: loopback's
    // own would take in most of the body before a byte is read.
    const int window = 64 << 10;
    ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    ASSERT_TRUE(c.SendRaw("GET /alice/public/Films/long.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string block;
    ASSERT_TRUE(c.ReadHeaderBlock(&block));
    ASSERT_EQ(block.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << block.substr(0, 200);
    std::string first;
    ASSERT_TRUE(c.ReadExact(64 << 10, &first));

    TRunResult r = server_.Run(k.command);
    ASSERT_EQ(r.status, 0) << r.err;
    // The body waits for the reader meanwhile; once the server has taken the
    // change up it ends the connection by itself: what was in flight
    // arrives, never the rest of the body.
    ASSERT_TRUE(server_.WaitForStderr(k.taken_up, 15000)) << server_.Stderr();
    std::string rest;
    EXPECT_TRUE(c.ReadUntilClose(&rest));
    EXPECT_LT(first.size() + rest.size(), kBody);
    EXPECT_EQ(get(k.from, "/alice/public/Films/long.mp4").substr(0, 64), kNotFound);
  }
}

TEST(PhoneCodesFile, IsPrivateAndNamesNoPhoneTwice) {
  TServer s;
  TRunResult one = s.Run({"--add-phone", "one"});
  TRunResult two = s.Run({"--add-phone"});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_NE(code_of(one.out), code_of(two.out));
  EXPECT_NE(code_of(one.out), s.token());
  EXPECT_NE(one.out.find("tv://"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((s.app_data() + "/phones.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TRunResult list = s.Run({"--phones"});
  EXPECT_NE(list.out.find("one\n  user:      (not signed in yet)"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Phone 2\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Shared pairing code: on"), std::string::npos) << list.out;
  TRunResult nobody = s.Run({"--forget-phone", "nobody"});
  EXPECT_EQ(nobody.status, 1);
  TRunResult bad = s.Run({"--shared-code", "maybe"});
  EXPECT_EQ(bad.status, 1);
}

TEST(PairingPort, OneShotsTellThePortOfTheRunningServer) {
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string port = std::to_string(s.port());
  // The socket is bound to every address; the pairing code names one.
  EXPECT_NE(s.Stderr().find("listen on: 0.0.0.0:" + port + " (phones are told "), std::string::npos) << s.Stderr();
  struct Case {
    std::vector<std::string> args;
    std::string port;  // what the payload names
  } cases[] = {
      {{"--add-phone", "beside"}, port},
      {{"--pairing"}, port},
      {{"--pairing", "--port", "40123"}, "40123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.port);
    TRunResult r = s.Run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(":" + c.port + ",token:"), std::string::npos) << r.out;
    // Standard output is a file here: the QR code comes without colour codes.
    EXPECT_NE(r.out.find("\u2588"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  }
  EXPECT_EQ(s.Terminate(), 0);
  // No server runs: the default port.
  TRunResult after = s.Run({"--pairing"});
  EXPECT_NE(after.out.find(":21575,token:"), std::string::npos) << after.out;
}

}  // namespace
