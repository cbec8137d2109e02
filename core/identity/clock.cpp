/*
 * Supplies wall-clock time as unsigned milliseconds and the steady clock behind the replaceable
 * MonotonicClock interface.
 */
#include "core/identity/clock.h"

namespace velkrin::identity {

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::uint64_t unix_ms_from(std::chrono::system_clock::time_point when) {
  // floor rounds towards the past: half a millisecond before 1970 becomes -1 and so gives 0, where
  // truncation would reach 0 by rounding.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_now_ms() { return unix_ms_from(std::chrono::system_clock::now()); }

const MonotonicClock& steady_clock() {
  // Never destroyed: threads nobody joins may read it at exit.
  static const auto* const clock = new SteadyClock();
  return *clock;
}

}  // namespace velkrin::identity
