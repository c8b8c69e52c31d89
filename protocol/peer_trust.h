#pragma once
// The peer addresses a server serves plain HTTP GET to (D10). A GET carries no
// token: it is served only to an address that presented the right token on
// some connection of the server, and only what the code it presented last
// opens. Any thread (one mutex); the table grows with the addresses that
// signed in and shrinks when their trust is withdrawn.

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "protocol/phone_access.h"

namespace tavri::proto {

class PeerTrust {
 public:
  // Trusts `addr` with everything (the shared code); address 0 (no IPv4
  // peer) is never trusted.
  void trust(uint32_t addr);
  // Trusts `addr` with what `scope` opens, in place of what it had.
  void trust_scope(uint32_t addr, const ReadScope& scope);
  bool is_trusted(uint32_t addr) const;
  // What the code the address presented last opens; false when it presented none.
  bool scope(uint32_t addr, ReadScope* out) const;
  // Forgets every address (a new pairing token was drawn: only phones that
  // present the new one are served plain GET again).
  void forget_all();
  // Forgets the addresses whose trust came from the phone `phone` (0: from
  // the shared code), whose code has ended.
  void forget_phone(uint64_t phone);

 private:
  mutable std::mutex lock_;
  std::unordered_map<uint32_t, ReadScope> addrs_;  // what each address's last code opens
};

}  // namespace tavri::proto
