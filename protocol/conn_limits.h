#pragma once
// The limits that keep a connection from holding the server: how long a peer
// may take over a header block or stall a body, how a vanished peer is
// detected, how many connections one address and all of them may hold, the
// stack of a connection thread, and how failed token checks are slowed.
//
// One record per server (ServerContext::limits), read by the request loop
// and the listener. The defaults are the shipped values; a program may
// replace them before its server starts (tests shorten them), and nobody
// writes them afterwards.

#include <cstddef>

namespace tavri::proto {

struct Limits {
  // A header block must be whole this long after its first byte arrived.
  int header_ms = 30000;
  // An upload or download body that moves no byte for this long fails.
  int body_ms = 60000;
  // TCP keepalive of every accepted socket: first probe after this much
  // silence, then one probe every interval; the connection ends after `count`
  // unanswered probes (about two minutes in all).
  int keepalive_idle_s = 60;
  int keepalive_interval_s = 10;
  int keepalive_count = 6;
  // Open connections in all and per peer address. Past the per-address cap a
  // connection is refused at accept; past the total cap it takes the place of
  // a connection not signed in of an address holding more such, else of an
  // idle signed-in connection of a larger address, and only without one is
  // it refused. The per-address cap leaves room for a phone that uploads on many
  // connections at once.
  int max_connections = 1024;
  int max_per_address = 128;
  // A connection that has not signed in (presented a right code, or been
  // served a plain GET as a trusted address's) is ended this long after it
  // was accepted, whatever it sends; only its wait for a sign-in turn, which
  // auth_delay_max_ms bounds, is not counted. Such connections are the first
  // to make room on a full server, and an address not trusted for plain GET
  // holds at most `max_unsigned_per_address` of them: a further one takes the
  // place of its oldest (one accepted less than two seconds ago never gives
  // way, so a phone's burst of connections is served whole).
  int unsigned_ms = 30000;
  int max_unsigned_per_address = 8;
  // Stack of a connection thread.
  size_t thread_stack = 512 * 1024;
  // Failed token checks an address may make before it is slowed; then each
  // further check of that address waits, the first `auth_delay_ms`, doubling
  // with every failure up to `auth_delay_max_ms`. A right token ends it.
  int auth_free_failures = 5;
  int auth_delay_ms = 1000;
  int auth_delay_max_ms = 120000;
  // How often a line summarises one address's refused connections or failed
  // token checks.
  int log_interval_ms = 60000;
};

// Reads "key=value" pairs separated by "," over `base` into `out`, the keys
// being the field names above (header_ms, body_ms, ...); values are decimal
// and positive. 0, or -1 (out untouched) for an unknown key or a bad value.
int parse_limits(const char* text, const Limits& base, Limits* out);

}  // namespace tavri::proto
