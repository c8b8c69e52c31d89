#pragma once
// TCP sockets and IPv4 addresses: the thin layer every server-side unit calls
// instead of the system. A packed IPv4 address is a uint32_t in network byte
// order (0 = no address). Everything here may be called from any thread, and
// every send carries MSG_NOSIGNAL, so a gone peer never raises SIGPIPE.

#include <cstdint>

namespace tavri::base::net {

// One recv(2), retried on EINTR only. >0 bytes, 0 peer closed, <0 error.
int recv_some(int fd, void* buf, int cap);
// One send(2) with MSG_NOSIGNAL, retried on EINTR only. Bytes accepted
// (may be fewer than asked), <0 on error. A gone peer never raises SIGPIPE.
int send_some(int fd, const void* data, int len);
// Sends all `len` bytes with MSG_NOSIGNAL plus `flags` (e.g. MSG_MORE), in
// pieces of at most 4096 bytes, each starting where the previous send stopped;
// retried on EINTR. Returns the number of bytes sent: `len` when all went out,
// fewer after a send answered 0 or less (a debug line "send_data error", the
// socket and the system's error text is written then; a send time-out shows as
// EAGAIN). `len` 0 sends nothing and returns 0.
int send_all(int fd, const void* data, int len, int flags);
// Waits until `fd` is readable, has hung up or failed, at most `timeout_ms`
// (-1: no limit). 1 when it is, 0 when the time ran out, -1 on a poll error.
int wait_readable(int fd, int timeout_ms);
// Waits at most `timeout_ms` for the peer to close or reset the connection (or
// for a local shutdown), without reading any byte. True when it did.
bool wait_hangup(int fd, int timeout_ms);
// SO_REUSEADDR = 1. Returns 0, or -1 after writing an error line.
int set_reuse_address(int fd);
// TCP_NODELAY = 1 on a connected socket. Returns 0 or -1.
int set_no_delay(int fd);
// SO_KEEPALIVE with TCP_KEEPIDLE `idle_s`, TCP_KEEPINTVL `interval_s` and
// TCP_KEEPCNT `count`: a peer that vanished without a FIN or RST is detected
// after about idle_s + interval_s * count seconds of silence, and the
// socket's reads and writes then fail with ETIMEDOUT. Returns 0 or -1.
int set_keepalive(int fd, int idle_s, int interval_s, int count);
// SO_RCVTIMEO and SO_SNDTIMEO of `timeout_ms` (0: no limit): a blocking
// recv, send, splice or sendfile that moves no byte for that long fails with
// EAGAIN. Returns 0 or -1.
int set_timeouts(int fd, int timeout_ms);
// TCP_USER_TIMEOUT of `timeout_ms` (0: the system's default): bytes the
// kernel has sent that stay unacknowledged that long, or a peer's receive
// window that stays closed that long, end the connection (its sends and
// reads then fail with ETIMEDOUT). While it is set it also replaces the
// keepalive count (set_keepalive). Returns 0 or -1.
int set_user_timeout(int fd, int timeout_ms);
// Bytes queued in the socket's send buffer that the peer has not
// acknowledged yet (SIOCOUTQ); -1 on error.
int unacked_bytes(int fd);

// The source address the system would use towards the outside world
// (a connected UDP socket, nothing is sent). 0 without a route.
uint32_t local_ipv4();
// Dotted text to packed address; 0 for null or anything not dotted IPv4.
uint32_t parse_ipv4(const char* text);
// Packed address to dotted text into `out` (at least 16 bytes). Returns 0 or -1.
int format_ipv4(uint32_t addr, char* out, int cap);

}  // namespace tavri::base::net
