#pragma once
// Log lines for the entries a listing answer leaves out because its format
// cannot carry their names (an album or user name with ',' '|' or ':', or a
// control character, in the "lsdir" answer). A phone shows such an album nowhere, so a person looking
// for it finds the reason in the log; since a phone lists its albums again
// and again, each name gives one line per hour, not one per listing.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavri::proto {

// Decides which of repeated events are logged: one per key per interval.
// Times are monotonic milliseconds (base::clock::mono_ms), so setting the
// system time neither silences nor repeats a line. Any thread (one mutex).
class OncePer {
 public:
  // Keys held at most. When a new key finds the table full, the keys whose
  // interval is over are dropped; if none is, every key is forgotten, so a
  // key may then be let through again early, but the memory stays bounded.
  static constexpr size_t kMaxKeys = 4096;

  explicit OncePer(int64_t interval_ms) : interval_ms_(interval_ms) {}

  // True when `key` was not let through in the interval_ms before `now_ms`;
  // it then counts as let through at now_ms. False otherwise (nothing is
  // recorded, so a key asked for steadily is let through once per interval).
  bool first(const std::string& key, int64_t now_ms);

  // Keys held now.
  size_t size() const;

 private:
  const int64_t interval_ms_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, int64_t> last_ms_;
};

// How often one left-out name is logged.
constexpr int64_t kLeftOutLogMs = 60 * 60 * 1000;

// The lines of one server's left-out entries. Any thread.
class LeftOutLog {
 public:
  // One debug line, at most once per kLeftOutLogMs for the same album (or
  // user), saying that the "lsdir" answer left it out and why; every name in
  // it is escaped (base::log::Peer). `access_dir` is "private" or "public".
  void album(const char* user_key, const char* access_dir, const char* album);
  void user(const char* user_key);

 private:
  OncePer once_{kLeftOutLogMs};
};

}  // namespace tavri::proto
