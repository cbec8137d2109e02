#pragma once
// The hybrid clock behind every local stamp: wall time in ms with a counter
// that orders operations made within one millisecond, or while the system
// clock stands still or goes back. Stamps taken from it strictly increase.
//
// A phone's stamps move the clock forward (the receive rule), so a local
// change made after an incoming one is newer than it. Neither rule lets the
// counter wrap: when it is exhausted the stamp moves to the next millisecond.
#include <cstdint>
#include <optional>

#include "companion/sync/records.h"

namespace velkrin::companion::sync {

// Incoming stamps further ahead of the local time than this do not move the clock.
inline constexpr std::uint64_t kClockAheadLimitMs = 86'400'000;

// The clock after taking one local stamp at time now (the stamp is the
// result's wall and counter); nullopt only when the clock is at its very end
// (wall and counter both at their maximum) and no newer stamp exists.
std::optional<Clock> next_local_stamp(const Clock& clock, std::uint64_t now);

// Applies the receive rule for an incoming operation's w and c, unless w is
// more than kClockAheadLimitMs after now. Returns whether the clock moved.
// The caller skips operations that were ignored as duplicates or dropped
// from a full pending queue (ApplyOutcome::ignored, ::dropped).
bool clock_receive(Clock& clock, std::uint64_t w, std::uint32_t c, std::uint64_t now);

}  // namespace velkrin::companion::sync
