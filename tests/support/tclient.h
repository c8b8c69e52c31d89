#pragma once
// A small blocking TCP client for end-to-end tests of the phone protocol.
//
// Every read and write waits at most timeout_ms (set at construction, changeable
// with set_timeout), so a test never hangs on a server that does not answer:
// a call that runs out of time fails (returns false) and timed_out() says so.
// One TClient is used by one thread at a time. The socket is closed by the
// destructor or Close().
//
// Typical use:
//   TClient c;
//   ASSERT_TRUE(c.Connect(server.port()));
//   ASSERT_TRUE(c.SendHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", tok}}));
//   std::string block;
//   ASSERT_TRUE(c.ReadHeaderBlock(&block));        // "authr:1\r\n...\r\n\r\n"
//   EXPECT_TRUE(c.WaitClosed());                   // the server ends the connection

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Header lines in the order they are sent.
using THeaders = std::vector<std::pair<std::string, std::string>>;

class TClient {
 public:
  explicit TClient(int timeout_ms = 15000);
  ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // Connects to host:port (IPv4 dotted text). Retries a refused connection
  // until the timeout, so a server that is just coming up is reached. True
  // when connected; a previous connection is closed first.
  bool Connect(int port, const std::string& host = "127.0.0.1");
  // Connect from the local address `source` (e.g. "127.0.0.7": every 127.x
  // address is this machine's), so that a test can play several peers.
  bool ConnectFrom(const std::string& source, int port, const std::string& host = "127.0.0.1");

  // "k:v\r\n" per pair, then "\r\n": the header block as the phone writes it.
  static std::string BuildHeaders(const THeaders& headers);
  // Sends BuildHeaders(headers) completely. False on error or timeout.
  bool SendHeaders(const THeaders& headers);
  // Sends all `len` bytes. False on error (peer gone) or timeout.
  bool SendRaw(const void* data, size_t len);
  bool SendRaw(const std::string& data) { return SendRaw(data.data(), data.size()); }

  // Reads up to and including the first CR LF CR LF into *block (bytes read
  // past it are kept for the next read). False when the connection closes or
  // the time runs out first; *block then holds what had arrived.
  bool ReadHeaderBlock(std::string* block);
  // Reads exactly `len` bytes (buffered bytes first). False on close/timeout;
  // *out holds what had arrived.
  bool ReadExact(size_t len, std::string* out);
  // Reads until the peer closes; *out gets everything. True when the peer
  // closed (or reset) within the timeout, false on timeout.
  bool ReadUntilClose(std::string* out);
  // Like ReadUntilClose but discards the bytes; true when the server closed.
  bool WaitClosed();

  // "key:value" lines of a header block, keys as written; a key seen twice
  // keeps its first value. The status/request line (no ':') is under "".
  static std::map<std::string, std::string> ParseHeaders(const std::string& block);

  // Half-closes the sending side (the server sees end of stream).
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }
  bool timed_out() const { return timed_out_; }
  void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }

 private:
  // One recv into pending_ with the remaining time; 1 data, 0 closed, -1 error/timeout.
  int Fill(int64_t deadline_ms);
  int fd_ = -1;
  int timeout_ms_;
  bool timed_out_ = false;
  std::string pending_;
};

// Header lines of one upload ("push") request; the token and user may be empty
// for later uploads on the same connection (they are then left out).
THeaders tclient_push_headers(const std::string& token, const std::string& user, const std::string& access,
                              const std::string& dir, const std::string& fname, uint64_t len,
                              const std::string& tma = std::string(), const std::string& tmm = std::string());

// One request on its own connection: connects to `port`, sends "cmd" and
// "token" followed by `extra`, and returns everything the server sent until it
// closed. Each step is an EXPECT_TRUE, so a failed step fails the calling test.
std::string tclient_ask(int port, const std::string& token, const std::string& cmd, const THeaders& extra);

class TServer;
// tclient_ask against a running TServer, with its port and its current token.
std::string tclient_ask(const TServer& server, const std::string& cmd, const THeaders& extra);
