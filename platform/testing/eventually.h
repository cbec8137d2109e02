#pragma once
// Waits for something another thread makes happen. A test waits for the event
// itself, never for a time after which it "should" have happened; the bound
// only ends a test whose event never comes, so it is far longer than any
// machine, however busy, needs. Call from the test's thread.
#include <chrono>
#include <thread>

namespace velkrin::platform::testing {

// How long a test waits for an event before it calls it a failure.
inline constexpr std::chrono::seconds kEventBound{60};

// Polls `happened` until it returns true (then true) or `bound` has passed
// (then false, after one last look).
template <class Predicate>
bool eventually(Predicate&& happened, std::chrono::steady_clock::duration bound = kEventBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (happened()) return true;
    if (std::chrono::steady_clock::now() >= until) return happened();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace velkrin::platform::testing
