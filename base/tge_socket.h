#pragma once
// Threads, clock, TCP sockets and host identity: the thin runtime layer every
// server-side unit calls instead of the system. A packed IPv4 address is a
// uint32_t in network byte order (0 = no address); time is signed 64-bit
// milliseconds since the epoch. Everything here may be called from any thread.

#include <pthread.h>
#include <cstdint>

typedef pthread_t tge_thread_t;
typedef void* (*tge_thread_fn)(void*);

struct tge_ether {
  char name[16];         // interface name, at most 15 characters (longer names are cut)
  uint32_t address;      // packed IPv4
  uint32_t broadcast;    // broadcast or point-to-point destination, 0 if none
  uint32_t netmask;      // 0 if none
  unsigned char mac[6];  // link-layer address as the system reports it
  tge_ether* next;       // always null
};

// Socket layer initialisation hook; does nothing on Linux. Harmless twice.
void tge_sock_init();

// Installs the crash reporter for SIGSEGV, SIGABRT and SIGFPE. Returns 0.
// On such a signal the handler writes "dump_backtrace on signal:N", the frame
// count and up to 100 symbolised frames to standard output, restores the
// default action and lets the process end by that same signal (a raised or
// sent signal is raised again, so it ends the process too).
int tge_backtrace_setup();

// Starts a joinable thread. Returns 0, or -1 when the system refused.
int tge_thread_create(tge_thread_t* thread, tge_thread_fn fn, void* arg);
tge_thread_t tge_thread_self();
// Returns 0.
int tge_thread_detach(tge_thread_t thread);

// Wall clock in milliseconds since the Unix epoch.
int64_t tge_nowms();

// One recv(2), retried on EINTR only. >0 bytes, 0 peer closed, <0 error.
int tge_sock_recv(int fd, void* buf, int cap);
// One send(2) with MSG_NOSIGNAL, retried on EINTR only. Bytes accepted
// (may be fewer than asked), <0 on error. A gone peer never raises SIGPIPE.
int tge_sock_send(int fd, const void* data, int len);
// Sends all `len` bytes with MSG_NOSIGNAL plus `flags` (e.g. MSG_MORE), in
// pieces of at most 4096 bytes, each starting where the previous send stopped;
// retried on EINTR. Returns the number of bytes sent: `len` when all went out,
// fewer after a send answered 0 or less (a debug line "send_data error", the
// socket and the system's error text is written then; a send time-out shows as
// EAGAIN). `len` 0 sends nothing and returns 0.
int tge_sock_send_all(int fd, const void* data, int len, int flags);
// Waits until `fd` is readable, has hung up or failed, at most `timeout_ms`
// (-1: no limit). 1 when it is, 0 when the time ran out, -1 on a poll error.
int tge_sock_wait_readable(int fd, int timeout_ms);
// Waits at most `timeout_ms` for the peer to close or reset the connection (or
// for a local shutdown), without reading any byte. True when it did.
bool tge_sock_wait_hangup(int fd, int timeout_ms);
// Kept for callers; every send already carries MSG_NOSIGNAL. Returns 0.
int tge_set_sock_nosigpipe(int fd);
// SO_REUSEADDR = 1. Returns 0, or -1 after writing an error line.
int tge_set_sock_reuse(int fd);
// TCP_NODELAY = 1 on a connected socket. Returns 0 or -1.
int tge_set_sock_nodelay(int fd);
// SO_KEEPALIVE with TCP_KEEPIDLE `idle_s`, TCP_KEEPINTVL `interval_s` and
// TCP_KEEPCNT `count`: a peer that vanished without a FIN or RST is detected
// after about idle_s + interval_s * count seconds of silence, and the
// socket's reads and writes then fail with ETIMEDOUT. Returns 0 or -1.
int tge_set_sock_keepalive(int fd, int idle_s, int interval_s, int count);
// SO_RCVTIMEO and SO_SNDTIMEO of `timeout_ms` (0: no limit): a blocking
// recv, send, splice or sendfile that moves no byte for that long fails with
// EAGAIN. Returns 0 or -1.
int tge_set_sock_timeouts(int fd, int timeout_ms);

// The source address the system would use towards the outside world
// (a connected UDP socket, nothing is sent). 0 without a route.
uint32_t tge_get_local_ip();
// Dotted text to packed address; 0 for null or anything not dotted IPv4.
uint32_t tge_ip2n(const char* text);
// Packed address to dotted text into `out` (at least 16 bytes). Returns 0 or -1.
int tge_n2ip(uint32_t addr, char* out, int cap);

// Fills `rec` for the first IPv4 interface in the same /24 as `addr`.
// 0 after the search (rec all zero when nothing matched); -1 when rec is null
// or the interface list cannot be read.
int tge_get_ether(uint32_t addr, tge_ether* rec);
// Reads the 6-byte hardware address of the interface named in `rec`.
// 0 on success; -1 (out untouched) for an unknown name or no hardware address.
int tge_mac_address(unsigned char* out, const tge_ether* rec);
