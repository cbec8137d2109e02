#pragma once
// The machine's millisecond tick count since boot: one clock for every
// process, so ticks stored in shared memory by one process compare with
// another's. Monotonic; never goes back.
#include <cstdint>
#include <functional>

namespace velkrin::platform {

// Any thread; cannot fail.
std::uint64_t tick_count_ms();

// What components take so that tests can drive time by hand.
using TickClock = std::function<std::uint64_t()>;

}  // namespace velkrin::platform
