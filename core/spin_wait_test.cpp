#include "core/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace velkrin {
namespace {

constexpr std::chrono::microseconds kShort{1};

// Which waits spun, for a counter that reads seen (a miss) or not (a catch)
// at each wait in turn.
std::vector<bool> spins_for(const std::vector<bool>& caught) {
  AdaptiveSpin spin;
  std::atomic<std::uint64_t> counter{0};
  std::vector<bool> spun;
  for (const bool c : caught) {
    const std::uint64_t seen = counter.load();
    if (c) counter.fetch_add(1);  // the work came before the wait looked
    spun.push_back(spin.spin_while_unchanged(counter, seen, kShort));
  }
  return spun;
}

TEST(AdaptiveSpin, SpinsAtEveryWaitWhileSpinsCatchWork) {
  const std::vector<bool> all_caught(20, true);
  EXPECT_EQ(spins_for(all_caught), std::vector<bool>(20, true));
}

TEST(AdaptiveSpin, SleepsAtOnceForAFewWaitsAfterASpinThatCaughtNothing) {
  constexpr int n = AdaptiveSpin::kSleepsAfterMiss;
  struct Case {
    const char* what;
    std::vector<bool> caught;
    std::vector<bool> spun;
  };
  std::vector<Case> cases;
  {
    // Nothing ever comes: one spin, then n sleeps, then a spin again.
    Case c{"never", std::vector<bool>(2 * n + 2, false), {}};
    c.spun = {true};
    c.spun.insert(c.spun.end(), n, false);
    c.spun.push_back(true);
    c.spun.insert(c.spun.end(), n, false);
    cases.push_back(std::move(c));
  }
  {
    // Work comes again after a miss: once the sleeps are over, the spin
    // that catches it keeps the next waits spinning.
    Case c{"back", {false}, {true}};
    c.caught.insert(c.caught.end(), n, true);
    c.spun.insert(c.spun.end(), n, false);
    c.caught.insert(c.caught.end(), 3, true);
    c.spun.insert(c.spun.end(), 3, true);
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) EXPECT_EQ(spins_for(c.caught), c.spun) << c.what;
}

}  // namespace
}  // namespace velkrin
