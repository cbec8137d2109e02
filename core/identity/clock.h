#pragma once
// The two clocks of the protocol core: wall-clock milliseconds for stored and
// sent time stamps, and a monotonic clock for every timeout and lifetime.
#include <chrono>
#include <cstdint>

namespace velkrin::identity {

// Milliseconds since 1970-01-01 UTC; 0 when the system clock is set earlier.
// Cannot fail.
std::uint64_t unix_now_ms();

// Converts a wall-clock instant the same way (negative gives 0).
std::uint64_t unix_ms_from(std::chrono::system_clock::time_point when);

using MonotonicInstant = std::chrono::steady_clock::time_point;

// A monotonic clock that callers can replace in tests. Implementations must be
// safe to call from any thread.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicInstant now() const = 0;
};

// The process's steady clock; lives for the whole process.
const MonotonicClock& steady_clock();

}  // namespace velkrin::identity
