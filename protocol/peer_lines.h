#pragma once
// One log line per peer address and log interval for an event a peer can
// repeat at will (a refused request), so that a flood of them writes a line a
// minute instead of a line each: the first event of an address is reported at
// once, later ones are counted, and the first one after the interval reports
// them all. Any thread; each object keeps its own bounded table (when it is
// full, new addresses share one entry).

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tavri::proto {

class PeerLines {
 public:
  // Counts one event of `addr` at `now_ms` (monotonic) with lines at most
  // every `interval_ms`. The number of events the caller reports in a line
  // now (this one and those kept back since the previous line), or 0 when the
  // line is kept back.
  int count(uint32_t addr, int64_t now_ms, int interval_ms);

 private:
  struct Entry {
    int64_t last_line = 0;
    int unlogged = 0;
  };
  std::mutex lock_;
  std::unordered_map<uint32_t, Entry> entries_;
};

}  // namespace tavri::proto
