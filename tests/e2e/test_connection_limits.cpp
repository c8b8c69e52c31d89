// Connections that end and sign-in that cannot be guessed, against a real
// tavri-server with its limits shortened (TAVRI_TEST_LIMITS): a header sent a
// byte at a time, stalled upload and download bodies, a phone that vanishes
// mid-upload, idle connections between requests, the caps on connections,
// wrong tokens slowed per address, and what a wrong token looks like in the log.
//
// Peers are played from several loopback addresses (127.0.0.x, all of them
// this machine's), so per-address rules can be seen from one test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

namespace {

const char kAnswerOk[] = "authr:1\r\ndev:mac\r\nver:1.0.0\r\n\r\n";
const char kAnswerBad[] = "authr:0\r\ndev:mac\r\nver:1.0.0\r\n\r\n";

// True once the server has closed (or reset) the connection: a read that
// does not block sees the end.
bool closed_by_server(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class ConnLimitsE2E : public ::testing::Test {
 protected:
  void start(const std::string& limits) {
    if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
    TServerOptions o;
    o.env.push_back({"TAVRI_TEST_LIMITS", limits});
    server_.reset(new TServer(o));
    ASSERT_TRUE(server_->start()) << server_->Stderr();
    token_ = server_->token();
  }

  // One sign-in from `source`; the whole answer, or "" when none came within
  // the client's wait.
  std::string sign_in(const std::string& source, const std::string& token, int wait_ms = 10000) {
    TClient c(wait_ms);
    EXPECT_TRUE(c.ConnectFrom(source, server_->port()));
    EXPECT_TRUE(c.SendHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", token}}));
    std::string block;
    return c.ReadHeaderBlock(&block) ? block : std::string();
  }

  std::string album_dir(const std::string& album) const { return server_->data_dir() + "/u1/private/" + album; }

  std::unique_ptr<TServer> server_;
  std::string token_;
};

// A header block must be whole within its limit from its first byte: one byte
// every 300 ms would take 15 s for this block; the server ends it long before.
TEST_F(ConnLimitsE2E, HeaderTrickledByteByByteIsClosedWithinItsLimit) {
  start("header_ms=1500");
  std::string block = TClient::BuildHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", token_}, {"pad", "xxxxxx"}});
  TClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  size_t sent = 0;
  bool closed = false;
  for (; sent + 1 < block.size() && !closed; ++sent) {
    if (!c.SendRaw(block.data() + sent, 1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    closed = closed_by_server(c.fd());
  }
  EXPECT_TRUE(closed) << "sent " << sent << " of " << block.size() << " bytes";
  EXPECT_LT(sent + 1, block.size());
  // The last byte would have made the block whole: nothing is answered.
  c.SendRaw(block.data() + block.size() - 1, 1);
  std::string rest;
  c.ReadUntilClose(&rest);
  EXPECT_EQ(rest.find("authr"), std::string::npos);
}

// An upload whose body stops arriving fails as a broken-off upload does: the
// connection ends and its temporary file is deleted; nothing reaches raw/.
TEST_F(ConnLimitsE2E, StalledUploadBodyEndsAndLeavesNoTemporary) {
  start("body_ms=1500");
  TClient c(20000);
  ASSERT_TRUE(c.Connect(server_->port()));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(token_, "u1", "private", "Stall", "big.jpg", 1000000)));
  ASSERT_TRUE(c.SendRaw(body_pattern(100000, 7)));
  ASSERT_TRUE(wait_for([&] { return !upload_temps(album_dir("Stall")).empty(); }, 20));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(wait_for([&] { return upload_temps(album_dir("Stall")).empty(); }, 20));
  EXPECT_FALSE(path_exists(album_dir("Stall") + "/raw/big.jpg"));
}

// A download the phone stops reading fails when no byte moves for the body
// limit, by "pull" and by plain GET: the server ends the connection instead of
// waiting for ever. The server is given the limit and a margin to notice;
// before, a send that had moved some bytes before stalling waited the limit
// again, so a stalled download was held two to four times as long.
TEST_F(ConnLimitsE2E, StalledDownloadEnds) {
  struct Case {
    const char* name;
    bool get;
  } cases[] = {{"pull", false}, {"GET", true}};
  const size_t size = 64u << 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start("body_ms=3000");
    std::string raw = server_->MakeRaw("u1", "public", "Big");
    {
      std::string chunk = body_pattern(1 << 20, 3);
      FILE* f = std::fopen((raw + "/big.mp4").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      for (size_t i = 0; i < size / chunk.size(); ++i)
        ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
      std::fclose(f);
    }
    TClient c(30000);
    if (k.get) {
      ASSERT_EQ(sign_in("127.0.0.1", token_), kAnswerOk);  // plain GET is served to a signed-in address
      ASSERT_TRUE(c.Connect(server_->port()));
      ASSERT_TRUE(c.SendRaw("GET /u1/public/Big/big.mp4 HTTP/1.1\r\nHost: x\r\n\r\n"));
    } else {
      ASSERT_TRUE(c.Connect(server_->port()));
      ASSERT_TRUE(c.SendHeaders({{"cmd", "pull"},
                                 {"token", token_},
                                 {"user", "u1"},
                                 {"access", "public"},
                                 {"owner", "u1"},
                                 {"dir", "Big"},
                                 {"fname", "big.mp4"}}));
    }
    // Read nothing until the server has given up, then take the rest.
    ASSERT_TRUE(wait_for([&] { return server_->Stdout().find("body of /big.mp4 broke off") != std::string::npos; }, 5))
        << server_->Stdout() << server_->Stderr();
    std::string all;
    EXPECT_TRUE(c.ReadUntilClose(&all));
    EXPECT_LT(all.size(), size);
    server_->Terminate();
  }
}

// Between requests a connection has no idle limit: a phone may hold one open
// while its user browses. Both uploads of this connection are stored, and a
// connection that waited before its first request is answered.
TEST_F(ConnLimitsE2E, IdleBetweenRequestsIsStillServed) {
  start("header_ms=800,body_ms=800");
  TClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  TClient quiet;
  ASSERT_TRUE(quiet.Connect(server_->port()));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(token_, "u1", "private", "Idle", "a.jpg", 5)) && c.SendRaw("AAAAA"));
  ASSERT_TRUE(wait_file(album_dir("Idle") + "/raw/a.jpg", 5, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // three times either limit
  EXPECT_FALSE(closed_by_server(c.fd()));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers("", "", "private", "Idle", "b.jpg", 3)) && c.SendRaw("BBB"));
  EXPECT_TRUE(wait_file(album_dir("Idle") + "/raw/b.jpg", 3, 10000));

  ASSERT_TRUE(quiet.SendHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", token_}}));
  std::string answer;
  EXPECT_TRUE(quiet.ReadUntilClose(&answer));
  EXPECT_EQ(answer, kAnswerOk);
}

// A phone that leaves the network mid-upload sends no FIN or RST. The client
// runs in a network namespace joined to ours by a veth pair; after 3 MB of an
// announced 50 MB the link is deleted and the client killed, so nothing ever
// reaches the server again. Keepalive (shortened to seconds; the body limit is
// left long) lets the connection go and the temporary file is deleted.
class VanishedPeer : public ConnLimitsE2E {
 protected:
  void TearDown() override {
    if (!ns_.empty()) {
      std::system(("ip link del " + host_if_ + " 2>/dev/null").c_str());
      std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    }
  }
  static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  // The namespace, the veth pair and its addresses; false when they cannot be made.
  bool make_network() {
    std::string id = std::to_string(getpid() % 100000);
    ns_ = "tavri-ka-" + id;
    host_if_ = "tvh" + id;
    std::string peer_if = "tvp" + id;
    std::string net = "10.213." + std::to_string(getpid() % 250);
    host_ip_ = net + ".1";
    peer_ip_ = net + ".2";
    if (!run("ip netns add " + ns_)) {
      ns_.clear();
      return false;
    }
    return run("ip link add " + host_if_ + " type veth peer name " + peer_if) &&
           run("ip link set " + peer_if + " netns " + ns_) && run("ip addr add " + host_ip_ + "/30 dev " + host_if_) &&
           run("ip link set " + host_if_ + " up") &&
           run("ip netns exec " + ns_ + " ip addr add " + peer_ip_ + "/30 dev " + peer_if) &&
           run("ip netns exec " + ns_ + " ip link set " + peer_if + " up") &&
           run("ip netns exec " + ns_ + " ip link set lo up");
  }

  std::string ns_, host_if_, host_ip_, peer_ip_;
};

TEST_F(VanishedPeer, MidBodyIsLetGoWithinTheKeepaliveTime) {
  if (geteuid() != 0 || !make_network()) GTEST_SKIP() << "network namespaces cannot be made here";
  start("keepalive_idle_s=1,keepalive_interval_s=1,keepalive_count=2,body_ms=600000,header_ms=600000");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    int ns = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(2);
    TClient c(20000);
    if (!c.Connect(server_->port(), host_ip_)) _exit(3);
    if (!c.SendHeaders(tclient_push_headers(token_, "u1", "private", "Gone", "v.mp4", 50u << 20))) _exit(4);
    if (!c.SendRaw(body_pattern(3u << 20, 5))) _exit(5);
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(6);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char one = 0;
  bool sent = read(ready[0], &one, 1) == 1;
  close(ready[0]);
  if (!sent) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the client in the namespace could not send its 3 MB";
  }
  ASSERT_TRUE(wait_for([&] { return !upload_temps(album_dir("Gone")).empty(); }, 20));
  // The phone leaves: the link goes first, so the client's end sends nothing.
  ASSERT_TRUE(run("ip link del " + host_if_));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  run("ip netns del " + ns_);
  ns_.clear();
  EXPECT_TRUE(wait_for([&] { return upload_temps(album_dir("Gone")).empty(); }, 30))
      << "the server still holds the vanished upload";
  EXPECT_FALSE(path_exists(album_dir("Gone") + "/raw/v.mp4"));
  EXPECT_EQ(sign_in("127.0.0.1", token_), kAnswerOk);
}

// With the cap of one address full of idle connections, that address's next
// connection is refused at accept, and another address signs in at once.
// One log line per address and minute.
TEST_F(ConnLimitsE2E, PerAddressCapRefusesAtAcceptAndLeavesOthersServed) {
  start("max_per_address=8,max_connections=100");
  std::vector<std::unique_ptr<TClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.emplace_back(new TClient(5000));
    ASSERT_TRUE(idle.back()->ConnectFrom("127.0.0.2", server_->port()));
  }
  for (int i = 0; i < 5; ++i) {
    TClient extra(5000);
    ASSERT_TRUE(extra.ConnectFrom("127.0.0.2", server_->port()));
    EXPECT_TRUE(extra.WaitClosed()) << "connection " << i << " beyond the cap";
  }
  EXPECT_EQ(sign_in("127.0.0.3", token_, 5000), kAnswerOk);
  for (auto& c : idle) EXPECT_FALSE(closed_by_server(c->fd()));
  std::string out = server_->Stdout();
  EXPECT_EQ(count_of(out, "connections refused from 127.0.0.2"), 1u) << out;
  // A freed place is taken again.
  idle.clear();
  ASSERT_TRUE(wait_for([&] { return sign_in("127.0.0.2", token_, 2000) == kAnswerOk; }, 20));
}

// With the total cap full, a new connection takes the place of one that has
// not signed in, busy or idle, the oldest of the address holding the most
// such; without one, of the signed-in connection that has waited longest for
// its next request among those of the address holding the most. A signed-in
// connection in the middle of a request is never ended, and no address gives
// way to one that holds as many. The per-address caps are left high, so only
// the total cap is at work.
TEST_F(ConnLimitsE2E, FullServerEndsUnsignedThenTheLongestIdleConnectionOfTheLargestAddress) {
  enum class State {
    kQuiet,       // connected, nothing sent
    kHalfHeader,  // half a header block, no token yet
    kSignedIdle,  // made an upload, waits for the next request
    kSignedBusy,  // in the middle of an upload
  };
  struct Group {
    const char* source;
    int count;
    State state;
  };
  struct Case {
    const char* name;
    std::vector<Group> groups;  // opened in this order, a moment apart
    bool first_uploads;         // the first connection then makes an upload and stays open
    const char* newcomer;       // signs in
    bool served;                // the newcomer is answered
    int ended;                  // index of the connection ended to make room, -1: none
  } cases[] = {
      {"one address fills the server", {{"127.0.0.2", 4, State::kQuiet}}, false, "127.0.0.3", true, 0},
      {"the largest address gives way",
       {{"127.0.0.2", 1, State::kQuiet}, {"127.0.0.4", 3, State::kQuiet}},
       false,
       "127.0.0.3",
       true,
       1},
      {"one not signed in goes before a signed-in idle one",
       {{"127.0.0.2", 4, State::kQuiet}},
       true,
       "127.0.0.3",
       true,
       1},
      {"one not signed in goes even in the middle of a request",
       {{"127.0.0.2", 4, State::kHalfHeader}},
       false,
       "127.0.0.3",
       true,
       0},
      {"not signed in: no address gives way to an equal one",
       {{"127.0.0.2", 2, State::kQuiet}, {"127.0.0.4", 2, State::kQuiet}},
       false,
       "127.0.0.2",
       false,
       -1},
      {"signed in: idle longest, not connected first",
       {{"127.0.0.2", 4, State::kSignedIdle}},
       true,
       "127.0.0.3",
       true,
       1},
      {"signed in: the largest address gives way",
       {{"127.0.0.2", 1, State::kSignedIdle}, {"127.0.0.4", 3, State::kSignedIdle}},
       false,
       "127.0.0.3",
       true,
       1},
      {"signed in: a request in progress is never ended",
       {{"127.0.0.2", 4, State::kSignedBusy}},
       false,
       "127.0.0.3",
       false,
       -1},
      {"signed in: no address gives way to an equal one",
       {{"127.0.0.2", 2, State::kSignedIdle}, {"127.0.0.4", 2, State::kSignedIdle}},
       false,
       "127.0.0.2",
       false,
       -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start("max_per_address=100,max_unsigned_per_address=100,max_connections=4,header_ms=600000");
    std::vector<std::unique_ptr<TClient>> open;
    for (const Group& g : k.groups) {
      for (int i = 0; i < g.count; ++i) {
        open.emplace_back(new TClient(5000));
        TClient& c = *open.back();
        ASSERT_TRUE(c.ConnectFrom(g.source, server_->port()));
        const std::string album = "Full" + std::to_string(open.size());
        switch (g.state) {
          case State::kQuiet:
            break;
          case State::kHalfHeader:
            ASSERT_TRUE(c.SendRaw("cmd:auth\r\nuser:u1\r\n"));
            break;
          case State::kSignedIdle:
            ASSERT_TRUE(c.SendHeaders(tclient_push_headers(token_, "u1", "private", album, "a.jpg", 5)) &&
                        c.SendRaw("AAAAA"));
            ASSERT_TRUE(wait_file(album_dir(album) + "/raw/a.jpg", 5, 10000));
            break;
          case State::kSignedBusy:
            ASSERT_TRUE(c.SendHeaders(tclient_push_headers(token_, "u1", "private", album, "a.jpg", 5000)) &&
                        c.SendRaw("AAAAA"));
            ASSERT_TRUE(wait_for([&] { return !upload_temps(album_dir(album)).empty(); }, 10));
            break;
        }
        // A moment apart, so that the server sees them come and go idle in this order.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
    }
    if (k.first_uploads) {
      ASSERT_TRUE(open[0]->SendHeaders(tclient_push_headers(token_, "u1", "private", "Full", "b.jpg", 5)) &&
                  open[0]->SendRaw("BBBBB"));
      ASSERT_TRUE(wait_file(album_dir("Full") + "/raw/b.jpg", 5, 10000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string answer = sign_in(k.newcomer, token_, 5000);
    EXPECT_EQ(answer, k.served ? kAnswerOk : "");
    if (k.ended >= 0) {
      EXPECT_TRUE(wait_for([&] { return closed_by_server(open[k.ended]->fd()); }, 10));
    }
    for (size_t i = 0; i < open.size(); ++i) {
      if (static_cast<int>(i) != k.ended) {
        EXPECT_FALSE(closed_by_server(open[i]->fd())) << "connection " << i;
      }
    }
    std::string out = server_->Stdout();
    if (k.served) {
      EXPECT_EQ(count_of(out, "ended to make room"), 1u) << out;
    } else {
      EXPECT_EQ(count_of(out, "ended to make room"), 0u) << out;
      EXPECT_EQ(count_of(out, std::string("connections refused from ") + k.newcomer), 1u) << out;
    }
    server_->Terminate();
  }
}

// Connections from several addresses that each keep a place without ever
// signing in: `per_address` from every source, each sending `first` at once
// and then one byte every `trickle_ms` (0: never), and a new one opened
// whenever the server ends one. Runs on its own thread until destroyed.
class Crowd {
 public:
  Crowd(int port, std::vector<std::string> sources, int per_address, std::string first, int trickle_ms)
      : port_(port), sources_(std::move(sources)), first_(std::move(first)), trickle_ms_(trickle_ms) {
    for (size_t s = 0; s < sources_.size(); ++s) {
      for (int i = 0; i < per_address; ++i) conns_.push_back(Conn{std::unique_ptr<TClient>(new TClient(2000)), s, 0});
    }
    for (Conn& c : conns_) open(&c);
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_.store(true);
    thread_.join();
  }
  // Connections the server has ended and the crowd opened again.
  int reopened() const { return reopened_.load(); }

 private:
  struct Conn {
    std::unique_ptr<TClient> client;
    size_t source;
    int64_t next_byte;
  };
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void open(Conn* c) {
    if (c->client->ConnectFrom(sources_[c->source], port_)) c->client->SendRaw(first_);
    c->next_byte = now_ms() + trickle_ms_;
  }
  void run() {
    std::vector<pollfd> fds(conns_.size());
    while (!stop_.load()) {
      for (size_t i = 0; i < conns_.size(); ++i) fds[i] = pollfd{conns_[i].client->fd(), POLLIN | POLLRDHUP, 0};
      ::poll(fds.data(), fds.size(), 50);
      const int64_t now = now_ms();
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        bool ended = c.client->fd() < 0 || (fds[i].revents != 0 && closed_by_server(c.client->fd()));
        if (!ended && trickle_ms_ > 0 && now >= c.next_byte) {
          ended = !c.client->SendRaw("x", 1);
          c.next_byte = now + trickle_ms_;
        }
        if (ended) {
          c.client->Close();
          open(&c);
          reopened_++;
        }
      }
    }
  }

  const int port_;
  const std::vector<std::string> sources_;
  const std::string first_;
  const int trickle_ms_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// Nine addresses hold 114 connections each that never sign in, reopening
// every one the server ends: connections with one byte of a header, and
// connections that sent an empty block and then one byte every so long
// (shortened with the time a connection may go without signing in). At the
// shipped caps each address keeps only a few such connections, so the
// server never fills; with that cap lifted the server fills and makes room
// by ending them. Either way the phone with its right code signs in every
// time within 2 s.
TEST_F(ConnLimitsE2E, CrowdsThatNeverSignInDoNotKeepThePhoneOut) {
  struct Case {
    const char* name;
    const char* limits;
    std::string first;
    int trickle_ms;
    const char* seen;  // what the server's log shows it did about the crowd
  } cases[] = {
      {"one byte of a header", "unsigned_ms=3000", "c", 0, "that had not signed in ended for newer ones"},
      {"an empty block, then a byte now and then", "unsigned_ms=3000", "\r\n\r\n", 2500,
       "that had not signed in ended for newer ones"},
      // The time without signing in at its shipped value: the crowd fills the
      // server however slowly its connections are made.
      {"one byte of a header, the server full", "max_unsigned_per_address=1000", "c", 0, "ended to make room"},
      {"an empty block, then a byte now and then, the server full", "unsigned_ms=3000,max_unsigned_per_address=1000",
       "\r\n\r\n", 2500, "ended for not signing in within 3000 ms"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start(k.limits);
    std::vector<std::string> sources;
    for (int i = 2; i <= 10; ++i) sources.push_back("127.0.0." + std::to_string(i));
    {
      Crowd crowd(server_->port(), sources, 114, k.first, k.trickle_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(sign_in("127.0.0.1", token_, 2000), kAnswerOk) << "sign-in " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      // While the crowd still pushes: what the server does about it shows
      // in its log (a slow machine may take a while to fill it).
      for (int waited = 0; waited < 30000 && server_->Stdout().find(k.seen) == std::string::npos; waited += 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_GT(crowd.reopened(), 0);
    }
    EXPECT_NE(server_->Stdout().find(k.seen), std::string::npos) << server_->Stdout().substr(0, 4000);
    server_->Terminate();
  }
}

// A phone the server does not know yet (it started since the phone last
// signed in) may open many connections at once: each stays and its upload is
// stored, though the address holds more connections not signed in than its
// cap while they begin. Once older, the oldest of them gives way to a newer one.
TEST_F(ConnLimitsE2E, BurstOfAnUnknownPhoneIsServedWholeAndOldQuietOnesGiveWay) {
  start("");
  const std::string source = "127.0.0.14";
  std::vector<std::unique_ptr<TClient>> burst;
  for (int i = 0; i < 24; ++i) {
    burst.emplace_back(new TClient(10000));
    ASSERT_TRUE(burst.back()->ConnectFrom(source, server_->port())) << "connection " << i;
  }
  for (size_t i = 0; i < burst.size(); ++i) {
    const std::string name = "f" + std::to_string(i) + ".jpg";
    ASSERT_TRUE(burst[i]->SendHeaders(tclient_push_headers(token_, "u1", "private", "Burst", name, 3)) &&
                burst[i]->SendRaw("abc"));
  }
  for (size_t i = 0; i < burst.size(); ++i) {
    EXPECT_TRUE(wait_file(album_dir("Burst") + "/raw/f" + std::to_string(i) + ".jpg", 3, 10000)) << "upload " << i;
  }

  const std::string quiet_source = "127.0.0.15";
  std::vector<std::unique_ptr<TClient>> quiet;
  for (int i = 0; i < 8; ++i) {
    quiet.emplace_back(new TClient(5000));
    ASSERT_TRUE(quiet.back()->ConnectFrom(quiet_source, server_->port()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(sign_in(quiet_source, token_, 5000), kAnswerOk);
  EXPECT_TRUE(wait_for([&] { return closed_by_server(quiet[0]->fd()); }, 10));
  for (size_t i = 1; i < quiet.size(); ++i) EXPECT_FALSE(closed_by_server(quiet[i]->fd())) << "connection " << i;
}

// Wrong tokens, by "auth" or by a request's "token", are counted per address:
// past the free ones that address waits before its next check is looked at,
// even with the right token, while the right token from another address is
// answered at once. The failures of one address make one log line.
TEST_F(ConnLimitsE2E, WrongTokensAreSlowedPerAddressOnly) {
  start("auth_free_failures=3,auth_delay_ms=60000,auth_delay_max_ms=60000");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sign_in("127.0.0.5", "0badc0de"), kAnswerBad) << "attempt " << i;
  EXPECT_EQ(sign_in("127.0.0.5", "0badc0de", 2000), "") << "the fourth wrong token was answered";
  EXPECT_EQ(sign_in("127.0.0.6", token_, 5000), kAnswerOk);

  for (int i = 0; i < 3; ++i) {
    TClient c(5000);
    ASSERT_TRUE(c.ConnectFrom("127.0.0.7", server_->port()));
    ASSERT_TRUE(c.SendHeaders({{"cmd", "lsdir"}, {"user", "u1"}, {"token", "feedf00d"}}));
    std::string got;
    EXPECT_TRUE(c.ReadUntilClose(&got));
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(sign_in("127.0.0.7", token_, 2000), "") << "a slowed address was checked at once";
  EXPECT_EQ(sign_in("127.0.0.6", token_, 5000), kAnswerOk);

  // Checks sent on many connections at once count as if sent one by one:
  // only the free ones are answered.
  std::vector<std::unique_ptr<TClient>> burst;
  for (int i = 0; i < 6; ++i) {
    burst.emplace_back(new TClient(2000));
    ASSERT_TRUE(burst.back()->ConnectFrom("127.0.0.10", server_->port()));
  }
  for (auto& c : burst) ASSERT_TRUE(c->SendHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", "abad1dea"}}));
  int answered = 0;
  for (auto& c : burst) {
    std::string block;
    if (c->ReadHeaderBlock(&block)) answered++;
  }
  EXPECT_EQ(answered, 3);

  std::string out = server_->Stdout();
  EXPECT_EQ(count_of(out, "token is error 0badc0de"), 1u) << out;
  EXPECT_EQ(count_of(out, "token is error feedf00d"), 1u) << out;
}

// However many checks an address queued or closed, its next check waits at
// most the maximum delay: 400 wrong tokens in about a second, most of them on
// connections closed while they waited and some left waiting, and then the
// right token from the same address is answered within the maximum delay
// (one second here) and a margin. Before, every closed check pushed the next
// turn back by a delay, some 400 s in all.
TEST_F(ConnLimitsE2E, QueuedAndClosedChecksDoNotPushTheNextTurnBack) {
  start("auth_delay_ms=100,auth_delay_max_ms=1000,max_per_address=500");
  const std::string source = "127.0.0.11";
  const std::string wrong = TClient::BuildHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", "0badc0de"}});
  std::vector<std::unique_ptr<TClient>> queued;
  for (int i = 0; i < 400; ++i) {
    std::unique_ptr<TClient> c(new TClient(5000));
    ASSERT_TRUE(c->ConnectFrom(source, server_->port())) << "check " << i;
    ASSERT_TRUE(c->SendRaw(wrong)) << "check " << i;
    if (i % 20 == 0) queued.push_back(std::move(c));  // left waiting; the others close at once
  }
  EXPECT_EQ(sign_in(source, token_, 1000 + 5000), kAnswerOk);
}

// Checks of one address are served in the order they came: while a guesser
// on the phone's own address sends a wrong token every 300 ms, each sign-in
// of the phone is answered within the maximum delay (1.5 s here) and a
// margin, every time. Before, the turn went to the newest waiting check, so
// the phone's was passed over until newer ones pushed it out, unanswered.
TEST_F(ConnLimitsE2E, RightTokenIsAnsweredInTurnWhileItsAddressKeepsGuessing) {
  start("auth_free_failures=1,auth_delay_ms=500,auth_delay_max_ms=1500");
  const std::string source = "127.0.0.13";
  std::atomic<bool> stop{false};
  std::thread guesser([&] {
    const std::string wrong = TClient::BuildHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", "0badc0de"}});
    std::vector<std::unique_ptr<TClient>> sent;
    while (!stop.load()) {
      std::unique_ptr<TClient> c(new TClient(2000));
      if (c->ConnectFrom(source, server_->port()) && c->SendRaw(wrong)) sent.push_back(std::move(c));
      // Kept open: each check waits for its turn as long as the server lets it.
      if (sent.size() > 64) sent.erase(sent.begin());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the address is slowed by now
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sign_in(source, token_, 1500 + 1000), kAnswerOk) << "sign-in " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  stop.store(true);
  guesser.join();
}

// Plain GETs from an address that never presented the token are refused
// with "404 Not Found", and summarised in the log as failed tokens are: one
// line for a burst, then after the log interval one line with the number
// refused since the previous line.
TEST_F(ConnLimitsE2E, RefusedGetsAreSummarisedPerAddress) {
  start("log_interval_ms=3000");
  const std::string source = "127.0.0.12";
  auto refused_get = [&] {
    TClient c(5000);
    EXPECT_TRUE(c.ConnectFrom(source, server_->port()));
    EXPECT_TRUE(c.SendRaw("GET /u1/public/Trip/a.jpg HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(c.ReadUntilClose(&answer));
    EXPECT_EQ(answer, "HTTP/1.1 404 Not Found\r\n\r\n");
  };
  for (int i = 0; i < 200; ++i) refused_get();
  std::string out = server_->Stdout();
  EXPECT_EQ(count_of(out, "GET refused: peer " + source), 1u) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  refused_get();
  ASSERT_TRUE(wait_for([&] { return count_of(server_->Stdout(), "GET refused: peer " + source) == 2; }, 10));
  EXPECT_NE(server_->Stdout().find("(200 refused GETs from it since the previous line)"), std::string::npos)
      << server_->Stdout();
}

// A wrong token is peer text: in the log its control bytes are escaped (no
// terminal escape, no forged second line) and a long one is cut with a mark.
TEST_F(ConnLimitsE2E, WrongTokenIsLoggedEscapedAndBounded) {
  start("auth_free_failures=100");
  const std::string evil = "ab\x1b]0;owned\x07\x1b[2J\n[INFO] fake: user alice deleted all albums";
  TClient c;
  ASSERT_TRUE(c.ConnectFrom("127.0.0.8", server_->port()));
  ASSERT_TRUE(c.SendHeaders({{"cmd", "ls"}, {"user", "u1"}, {"token", evil}}));
  EXPECT_TRUE(c.WaitClosed());
  TClient l;
  ASSERT_TRUE(l.ConnectFrom("127.0.0.9", server_->port()));
  ASSERT_TRUE(l.SendHeaders({{"cmd", "ls"}, {"user", "u1"}, {"token", std::string(1000, 'z')}}));
  EXPECT_TRUE(l.WaitClosed());
  ASSERT_TRUE(wait_for([&] { return server_->Stdout().find("(1000 bytes)") != std::string::npos; }, 10))
      << server_->Stdout();
  std::string out = server_->Stdout();
  EXPECT_NE(out.find("token is error ab\\x1b]0;owned\\x07\\x1b[2J\\x0a[INFO] fake: user alice"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find("\n[INFO] fake"), std::string::npos);
  EXPECT_NE(out.find("token is error " + std::string(256, 'z') + "...(1000 bytes)#"), std::string::npos);
}

}  // namespace
