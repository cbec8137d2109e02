#pragma once
// A monotonic clock that only moves when a test moves it.
#include <atomic>
#include <chrono>

#include "core/identity/clock.h"

namespace velkrin::testing {

class ManualClock final : public identity::MonotonicClock {
 public:
  // Starts well away from the steady clock's epoch so that "now minus 300 s"
  // stays representable.
  ManualClock() : ticks_(kStart) {}

  identity::MonotonicInstant now() const override {
    return identity::MonotonicInstant(std::chrono::steady_clock::duration(ticks_.load()));
  }
  void advance(std::chrono::steady_clock::duration d) { ticks_ += d.count(); }
  void set(identity::MonotonicInstant t) { ticks_ = t.time_since_epoch().count(); }

 private:
  static constexpr std::chrono::steady_clock::rep kStart =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1000)).count();
  std::atomic<std::chrono::steady_clock::rep> ticks_;
};

}  // namespace velkrin::testing
