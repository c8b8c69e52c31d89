// Load and leaks against a real tavri-server: 64 connections upload 50 files
// each at once and download them back with "pull" and plain GET, every byte
// checked; then connection churn (2,000 connect-and-close cycles, 500
// sign-ins) after which the server's thread count and open descriptors are
// back where they started.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tclient.h"
#include "tests/support/tserver.h"

namespace {

constexpr int kConnections = 64;
constexpr int kFilesEach = 50;

struct dir_close {
  void operator()(DIR* d) const { closedir(d); }
};

int open_descriptors(pid_t pid) {
  std::unique_ptr<DIR, dir_close> d(opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()));
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d.get())) {
    if (e->d_name[0] != '.') n++;
  }
  return n;
}

int thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits (bounded) until `probe` gives `want`; the last value seen.
template <typename F>
int settle(F probe, int want, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int v = probe();
  while (v != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    v = probe();
  }
  return v;
}

// Waits (bounded) until the server's thread and descriptor counts have not
// changed for half a second: tavri-server starts its thumbnail worker (a
// thread with its own event descriptor) right after the listener, so the first
// moments after start-up are no baseline.
void wait_steady(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto sample = [pid] { return std::make_pair(thread_count(pid), open_descriptors(pid)); };
  auto last = sample();
  int same = 0;
  while (same < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = sample();
    same = now == last ? same + 1 : 0;
    last = now;
  }
}

std::string file_name(int i) {
  char n[16];
  snprintf(n, sizeof n, "f%02d.bin", i);
  return n;
}

// One file of a download answer: its header block and exactly "len" bytes.
bool read_file_answer(TClient* c, std::map<std::string, std::string>* head, std::string* body) {
  std::string block;
  if (!c->ReadHeaderBlock(&block)) return false;
  *head = TClient::ParseHeaders(block);
  auto len = head->find("len");
  if (len == head->end()) return false;
  return c->ReadExact(std::stoull(len->second), body);
}

class LoadTest : public ::testing::Test {
 protected:
  static TServerOptions Options() {
    TServerOptions o;
    // No ffmpeg on the server's PATH: each finished upload would start one to
    // make a thumbnail of random bytes; thumbnails are not what is measured.
    o.env.emplace_back("PATH", "/nonexistent-tavri-bin");
    return o;
  }
  LoadTest() : server_(Options()) {}

  void SetUp() override {
    if (tserver_default_bin().empty()) GTEST_SKIP() << "tavri-server is not part of this build";
    ASSERT_TRUE(server_.start()) << server_.Stderr();
    token_ = server_.token();
    ASSERT_FALSE(token_.empty());
    // Baselines are taken once the start-up scan thread is done.
    ASSERT_TRUE(server_.WaitForStderr("scan_root cost", 30000)) << server_.Stderr();
    wait_steady(server_.pid());
  }

  bool SignIn(std::string* answer) {
    TClient c(15000);
    if (!c.Connect(server_.port())) return false;
    if (!c.SendHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", token_}})) return false;
    if (!c.ReadHeaderBlock(answer)) return false;
    return c.WaitClosed();
  }

  TServer server_;
  std::string token_;
};

TEST_F(LoadTest, SixtyFourConnectionsUploadAndDownloadEveryByte) {
  std::string answer;
  ASSERT_TRUE(SignIn(&answer));  // plain GET is served to a peer that presented the token
  ASSERT_EQ(answer.rfind("authr:1\r\n", 0), 0u);
  wait_steady(server_.pid());
  const int fds_before = open_descriptors(server_.pid());

  // files[c][i]: the bytes connection c uploads as file i of its album.
  std::vector<std::vector<std::string>> files(kConnections);
  std::mt19937 rng(7411);
  long long total_bytes = 0;
  for (auto& list : files) {
    for (int i = 0; i < kFilesEach; i++) {
      std::string s(rng() % 6000, '\0');
      for (char& ch : s) ch = static_cast<char>(rng());
      total_bytes += static_cast<long long>(s.size());
      list.push_back(std::move(s));
    }
  }
  auto user_of = [](int c) { return "lu" + std::to_string(c % 8); };
  auto album_of = [](int c) { return "L" + std::to_string(c); };
  auto access_of = [](int c) { return std::string(c % 2 ? "private" : "public"); };

  std::atomic<int> upload_failures{0};
  {
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; c++) {
      threads.emplace_back([&, c] {
        TClient cl(60000);
        if (!cl.Connect(server_.port())) {
          upload_failures++;
          return;
        }
        for (int i = 0; i < kFilesEach; i++) {
          THeaders h = tclient_push_headers(i == 0 ? token_ : "", i == 0 ? user_of(c) : "", access_of(c), album_of(c),
                                            file_name(i), files[c][i].size());
          if (!cl.SendRaw(TClient::BuildHeaders(h) + files[c][i])) {
            upload_failures++;
            return;
          }
        }
        // The server handles one connection's requests in order: once it has
        // closed, every file of this connection is stored.
        cl.ShutdownWrite();
        if (!cl.WaitClosed()) upload_failures++;
      });
    }
    for (std::thread& t : threads) t.join();
  }
  ASSERT_EQ(upload_failures.load(), 0);

  // Download everything back at once: "pull" with name lists that fit the
  // 127-byte field, and GET on one kept-alive connection per album.
  std::atomic<long long> pulled_bytes{0}, got_bytes{0};
  std::atomic<int> pulled_files{0}, got_files{0};
  std::mutex fail_lock;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(fail_lock);
    failures.push_back(what);
  };
  {
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; c++) {
      threads.emplace_back([&, c] {
        for (int first = 0; first < kFilesEach;) {
          std::string list;
          int last = first;
          while (last < kFilesEach && list.size() + file_name(last).size() + 1 <= 127) {
            list += (list.empty() ? "" : ",") + file_name(last);
            last++;
          }
          TClient cl(60000);
          if (!cl.Connect(server_.port()) || !cl.SendHeaders({{"cmd", "pull"},
                                                              {"token", token_},
                                                              {"user", user_of(c)},
                                                              {"access", access_of(c)},
                                                              {"owner", user_of(c)},
                                                              {"dir", album_of(c)},
                                                              {"fname", list}})) {
            return fail("pull request of " + album_of(c));
          }
          for (int i = first; i < last; i++) {
            std::map<std::string, std::string> head;
            std::string body;
            if (!read_file_answer(&cl, &head, &body)) return fail("pull answer " + album_of(c) + "/" + file_name(i));
            if (head["fname"] != "/" + file_name(i) || body != files[c][i]) {
              return fail("pull bytes differ " + album_of(c) + "/" + file_name(i));
            }
            pulled_files++;
            pulled_bytes += static_cast<long long>(body.size());
          }
          if (!cl.WaitClosed()) return fail("pull connection stays open " + album_of(c));
          first = last;
        }

        TClient g(60000);
        if (!g.Connect(server_.port())) return fail("GET connect " + album_of(c));
        for (int i = 0; i < kFilesEach; i++) {
          std::string req = "GET /" + user_of(c) + "/" + access_of(c) + "/" + album_of(c) + "/" + file_name(i) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
          if (!g.SendRaw(req)) return fail("GET send " + album_of(c) + "/" + file_name(i));
          std::map<std::string, std::string> head;
          std::string body;
          if (!read_file_answer(&g, &head, &body)) return fail("GET answer " + album_of(c) + "/" + file_name(i));
          if (head[""].rfind("HTTP/1.1 200 OK", 0) != 0 ||
              head["Content-Length"] != std::to_string(files[c][i].size()) || body != files[c][i]) {
            return fail("GET bytes differ " + album_of(c) + "/" + file_name(i));
          }
          got_files++;
          got_bytes += static_cast<long long>(body.size());
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(pulled_files.load(), kConnections * kFilesEach);
  EXPECT_EQ(got_files.load(), kConnections * kFilesEach);
  EXPECT_EQ(pulled_bytes.load(), total_bytes);
  EXPECT_EQ(got_bytes.load(), total_bytes);
  std::printf(
      "load: %d files, %lld bytes uploaded; verified %d files / %lld bytes by pull and %d files / %lld "
      "bytes by GET\n",
      kConnections * kFilesEach, total_bytes, pulled_files.load(), pulled_bytes.load(), got_files.load(),
      got_bytes.load());

  // Every connection has ended: no descriptor of them is left open.
  int fds_after = settle([&] { return open_descriptors(server_.pid()); }, fds_before, 20000);
  EXPECT_EQ(fds_after, fds_before);
  std::printf("load: open descriptors before %d, after %d\n", fds_before, fds_after);
  ASSERT_TRUE(server_.running()) << server_.Stderr();
}

TEST_F(LoadTest, ConnectionChurnLeavesNoThreadOrDescriptor) {
  const pid_t pid = server_.pid();
  // A connection thread that has not quite ended yet is not a leak: wait for
  // a stable baseline first.
  const int threads_before = settle([&] { return thread_count(pid); }, thread_count(pid), 2000);
  const int fds_before = open_descriptors(pid);
  ASSERT_GT(threads_before, 0);
  ASSERT_GT(fds_before, 0);

  std::atomic<int> connect_tickets{0}, sign_in_tickets{0}, connects{0}, sign_ins{0};
  std::vector<std::thread> threads;
  // Four at a time: the listen backlog is 5, and a connection beyond it waits
  // a second for the client's SYN to be sent again.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      while (connect_tickets++ < 2000) {
        TClient c(15000);
        if (c.Connect(server_.port())) connects++;
        c.Close();
      }
      while (sign_in_tickets++ < 500) {
        std::string answer;
        if (SignIn(&answer) && answer.rfind("authr:1\r\n", 0) == 0) sign_ins++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(connects.load(), 2000);
  EXPECT_EQ(sign_ins.load(), 500);

  int threads_after = settle([&] { return thread_count(pid); }, threads_before, 20000);
  int fds_after = settle([&] { return open_descriptors(pid); }, fds_before, 20000);
  EXPECT_EQ(threads_after, threads_before);
  EXPECT_EQ(fds_after, fds_before);
  std::printf("churn: %d connect-and-close, %d sign-ins; threads %d -> %d, descriptors %d -> %d\n", connects.load(),
              sign_ins.load(), threads_before, threads_after, fds_before, fds_after);
  ASSERT_TRUE(server_.running()) << server_.Stderr();
}

}  // namespace
