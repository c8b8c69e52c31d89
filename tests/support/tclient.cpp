/*
 * Implements a blocking test client on top of poll, with one deadline per call rather than one per
 * system call. Received bytes go through Fill into pending_, and the read functions cut their
 * results from its front, so bytes beyond one result serve the next read. Connecting comes first:
 * without a socket, sends and fills fail at once. The free functions at the end build upload
 * headers and run whole one-request conversations.
 */
#include "tests/support/tclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/tserver.h"

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 1 ready, 0 timeout, -1 error.
int wait_fd(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    int64_t left = deadline_ms - now_ms();
    // A deadline already past still polls once with a zero wait, so data that is ready gets
    // reported instead of a timeout.
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    // The remaining time is worked out again after a signal, so interruptions don't lengthen the
    // wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
  }
}

}  // namespace

TClient::TClient(int timeout_ms) : timeout_ms_(timeout_ms) {}

TClient::~TClient() { Close(); }

void TClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool TClient::Connect(int port, const std::string& host) { return ConnectFrom(std::string(), port, host); }

bool TClient::ConnectFrom(const std::string& source, int port, const std::string& host) {
  // Close also empties pending_, so leftover bytes of an earlier connection can't show up in the
  // next one's replies.
  Close();
  sockaddr_in local{};
  // The port stays 0, which lets the kernel pick a free one when a source address is bound.
  local.sin_family = AF_INET;
  if (!source.empty() && ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) return false;
  // Only a new connection attempt resets the flag; after a timeout it stays set through later
  // calls.
  timed_out_ = false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  int64_t deadline = now_ms() + timeout_ms_;
  for (;;) {
    // Each attempt takes a fresh socket, as one whose connect failed can't be relied on for
    // another try.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (!source.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Without TCP_NODELAY, small consecutive sends could be held back until earlier data is
      // acknowledged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return true;
    }
    int err = errno;
    ::close(fd);
    // Only a refused connection is retried; other errors fail at once and don't count as a
    // timeout.
    if (err != ECONNREFUSED || now_ms() >= deadline) {
      timed_out_ = err == ECONNREFUSED;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string TClient::BuildHeaders(const THeaders& headers) {
  std::string out;
  for (const auto& kv : headers) out += kv.first + ":" + kv.second + "\r\n";
  out += "\r\n";
  return out;
}

bool TClient::SendHeaders(const THeaders& headers) { return SendRaw(BuildHeaders(headers)); }

bool TClient::SendRaw(const void* data, size_t len) {
  if (fd_ < 0) return false;
  const char* p = static_cast<const char*>(data);
  int64_t deadline = now_ms() + timeout_ms_;
  while (len > 0) {
    int w = wait_fd(fd_, POLLOUT, deadline);
    if (w == 0) timed_out_ = true;
    if (w <= 0) return false;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process. MSG_DONTWAIT keeps a large send from blocking past the deadline.
    ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int TClient::Fill(int64_t deadline_ms) {
  if (fd_ < 0) return -1;
  for (;;) {
    int w = wait_fd(fd_, POLLIN, deadline_ms);
    if (w == 0) timed_out_ = true;
    if (w <= 0) return -1;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A reset counts as closed, since a server that closes with unread input may send a reset
    // instead of a normal end.
    if (n < 0) return errno == ECONNRESET ? 0 : -1;
    if (n == 0) return 0;
    pending_.append(buf, static_cast<size_t>(n));
    return 1;
  }
}

bool TClient::ReadHeaderBlock(std::string* block) {
  int64_t deadline = now_ms() + timeout_ms_;
  size_t searched = 0;
  for (;;) {
    // The separator may be split between two receives, so the search backs up three bytes. With 10
    // bytes searched it resumes at offset 7, and finds a "\r\n\r\n" whose last byte has just
    // arrived at offset 10.
    size_t at = pending_.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    if (at != std::string::npos) {
      *block = pending_.substr(0, at + 4);
      pending_.erase(0, at + 4);
      return true;
    }
    searched = pending_.size();
    if (Fill(deadline) != 1) {
      *block = pending_;
      pending_.clear();
      return false;
    }
  }
}

bool TClient::ReadExact(size_t len, std::string* out) {
  int64_t deadline = now_ms() + timeout_ms_;
  while (pending_.size() < len) {
    if (Fill(deadline) != 1) {
      *out = pending_;
      pending_.clear();
      return false;
    }
  }
  *out = pending_.substr(0, len);
  pending_.erase(0, len);
  return true;
}

bool TClient::ReadUntilClose(std::string* out) {
  int64_t deadline = now_ms() + timeout_ms_;
  for (;;) {
    int r = Fill(deadline);
    if (r == 1) continue;
    *out = pending_;
    pending_.clear();
    return r == 0;
  }
}

bool TClient::WaitClosed() {
  std::string ignored;
  return ReadUntilClose(&ignored);
}

void TClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::map<std::string, std::string> TClient::ParseHeaders(const std::string& block) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    // A last line without CR LF runs to the end of the block; pos then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      out.emplace("", line);
    } else {
      // The split is at the first colon, so "a:b:c" gives key "a" and value "b:c". emplace leaves
      // an existing key untouched.
      out.emplace(line.substr(0, colon), line.substr(colon + 1));
    }
  }
  return out;
}

THeaders tclient_push_headers(const std::string& token, const std::string& user, const std::string& access,
                              const std::string& dir, const std::string& fname, uint64_t len, const std::string& tma,
                              const std::string& tmm) {
  THeaders h{{"cmd", "push"}};
  if (!token.empty()) h.emplace_back("token", token);
  if (!user.empty()) h.emplace_back("user", user);
  h.emplace_back("access", access);
  h.emplace_back("dir", dir);
  h.emplace_back("fname", fname);
  h.emplace_back("len", std::to_string(len));
  if (!tma.empty()) h.emplace_back("tma", tma);
  if (!tmm.empty()) h.emplace_back("tmm", tmm);
  return h;
}

std::string tclient_ask(int port, const std::string& token, const std::string& cmd, const THeaders& extra) {
  THeaders h = {{"cmd", cmd}, {"token", token}};
  h.insert(h.end(), extra.begin(), extra.end());
  TClient c;
  std::string got;
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function returning a value. After
  // a failed connect the later steps fail too, and the result is empty.
  EXPECT_TRUE(c.Connect(port));
  EXPECT_TRUE(c.SendHeaders(h));
  EXPECT_TRUE(c.ReadUntilClose(&got));
  return got;
}

std::string tclient_ask(const TServer& server, const std::string& cmd, const THeaders& extra) {
  return tclient_ask(server.port(), server.token(), cmd, extra);
}
