/*
 * Keeps one mutex-guarded map from address to what its last code opens, written when a code is
 * accepted and read to decide on plain GETs.
 */
#include "protocol/peer_trust.h"

#include <iterator>
#include <new>

namespace tavri::proto {

void PeerTrust::trust(uint32_t addr) {
  ReadScope all{};
  // phone stays 0, so forget_phone(0) later finds these entries.
  all.everything = 1;
  trust_scope(addr, all);
}

void PeerTrust::trust_scope(uint32_t addr, const ReadScope& scope) {
  if (addr == 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  try {
    // Running out of memory for a new entry leaves the address untrusted instead of ending the
    // sign-in.
    addrs_[addr] = scope;
  } catch (const std::bad_alloc&) {
  }
}

void PeerTrust::forget_all() {
  std::lock_guard<std::mutex> guard(lock_);
  addrs_.clear();
}

void PeerTrust::forget_phone(uint64_t phone) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = addrs_.begin(); it != addrs_.end();) {
    // erase returns the following iterator; several addresses may share one phone.
    it = it->second.phone == phone ? addrs_.erase(it) : std::next(it);
  }
}

bool PeerTrust::is_trusted(uint32_t addr) const {
  if (addr == 0) return false;
  std::lock_guard<std::mutex> guard(lock_);
  return addrs_.count(addr) != 0;
}

bool PeerTrust::scope(uint32_t addr, ReadScope* out) const {
  if (addr == 0) return false;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = addrs_.find(addr);
  if (it == addrs_.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace tavri::proto
