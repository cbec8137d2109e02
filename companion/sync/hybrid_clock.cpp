/*
 * Computes the next clock value for a local change or an incoming stamp. Both rules advance
 * through step_after, which handles an exhausted counter.
 */
#include "companion/sync/hybrid_clock.h"

#include <algorithm>
#include <limits>

namespace velkrin::companion::sync {

namespace {

constexpr std::uint32_t kMaxCounter = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxWall = std::numeric_limits<std::uint64_t>::max();

// (wall, counter + 1), carried into the next millisecond when the counter is
// exhausted; saturates at the very end of the clock.
Clock step_after(std::uint64_t wall, std::uint32_t counter) {
  if (counter < kMaxCounter) return {wall, counter + 1};
  if (wall < kMaxWall) return {wall + 1, 0};
  return {wall, counter};
}

}  // namespace

std::optional<Clock> next_local_stamp(const Clock& clock, std::uint64_t now) {
  // With the clock at (100, 5), time 101 gives (101, 0), while time 100 or earlier gives (100, 6).
  if (clock.wall < now) return Clock{now, 0};
  const Clock next = step_after(clock.wall, clock.counter);
  if (next == clock) return std::nullopt;
  return next;
}

bool clock_receive(Clock& clock, std::uint64_t w, std::uint32_t c, std::uint64_t now) {
  // The comparison subtracts first because adding the limit to a very large now would wrap around.
  const std::uint64_t limit = now > kMaxWall - kClockAheadLimitMs ? kMaxWall : now + kClockAheadLimitMs;
  if (w > limit) return false;
  const std::uint64_t m = std::max({clock.wall, w, now});
  Clock next;
  if (m == clock.wall && m == w) {
    // On equal wall times the larger counter wins: (100, 5) receiving (100, 9) becomes (100, 10),
    // later than both.
    next = step_after(m, std::max(clock.counter, c));
  } else if (m == clock.wall) {
    next = step_after(m, clock.counter);
  } else if (m == w) {
    next = step_after(m, c);
  } else {
    next = {m, 0};
  }
  const bool moved = next != clock;
  clock = next;
  return moved;
}

}  // namespace velkrin::companion::sync
