#pragma once
// The two clocks of the programs. Any thread.

#include <cstdint>

namespace tavri::base::clock {

// Wall clock in milliseconds since the Unix epoch: for times shown to people
// or stored in files. It jumps when the system time is set, so no deadline,
// time-out or rate is measured with it.
int64_t wall_ms();

// Monotonic clock in milliseconds from an arbitrary start: every deadline,
// time-out, delay and rate is measured with this one.
int64_t mono_ms();

}  // namespace tavri::base::clock
