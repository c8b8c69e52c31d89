/*
 * Builds one key per left-out album or user and asks a shared limiter about it first, so a
 * repeated name returns before its log text is escaped.
 */
#include "protocol/left_out_log.h"

#include <iterator>

#include "base/clock.h"
#include "base/log.h"

namespace tavri::proto {

bool OncePer::first(const std::string& key, int64_t now_ms) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = last_ms_.find(key);
  if (it != last_ms_.end()) {
    // With the one-hour interval, a key let through at 0 ms is refused at 3599999 and passes at
    // 3600000.
    if (now_ms - it->second < interval_ms_) return false;
    it->second = now_ms;
    return true;
  }
  if (last_ms_.size() >= kMaxKeys) {
    for (auto i = last_ms_.begin(); i != last_ms_.end();) {
      // erase returns the next valid iterator; stepping from the erased one would be undefined.
      i = now_ms - i->second >= interval_ms_ ? last_ms_.erase(i) : std::next(i);
    }
    if (last_ms_.size() >= kMaxKeys) last_ms_.clear();
  }
  // Added after the sweep, so the table never exceeds kMaxKeys.
  last_ms_.emplace(key, now_ms);
  return true;
}

size_t OncePer::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return last_ms_.size();
}

// Names hold no '/', so the keys of two different entries never meet; the
// same album left out of the own listing and of "down" is one key.
void LeftOutLog::album(const char* user_key, const char* access_dir, const char* album) {
  std::string key = std::string("album/") + access_dir + "/" + user_key + "/" + album;
  if (!once_.first(key, base::clock::mono_ms())) return;
  base::log::debug("lsdir: left out album \"%s\" of user \"%s\" (%s): ',' '|' ':' or a control character in its name",
                   base::log::Peer(album).c_str(), base::log::Peer(user_key).c_str(), access_dir);
}

void LeftOutLog::user(const char* user_key) {
  // Users and albums share one table, and so its bound; the prefix keeps their keys apart.
  if (!once_.first(std::string("user/") + user_key, base::clock::mono_ms())) return;
  base::log::debug("lsdir: left out user \"%s\": ',' '|' ':' or a control character in its name",
                   base::log::Peer(user_key).c_str());
}

}  // namespace tavri::proto
