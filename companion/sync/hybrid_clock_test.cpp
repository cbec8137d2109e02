#include "companion/sync/hybrid_clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace velkrin::companion::sync {
namespace {

constexpr std::uint32_t kMaxCounter = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxWall = std::numeric_limits<std::uint64_t>::max();

TEST(HybridClock, ReceiveRule) {
  const struct {
    Clock clock;
    std::uint64_t w;
    std::uint32_t c;
    std::uint64_t now;
    Clock expected;
  } cases[] = {
      {{1000, 4}, 1000, 9, 900, {1000, 10}},  // clock and op equal: the larger counter, plus 1
      {{1000, 4}, 990, 9, 900, {1000, 5}},    // clock ahead
      {{1000, 4}, 1000, 2, 1500, {1500, 0}},  // now ahead of both
      {{100, 4}, 1005, 7, 1000, {1005, 8}},   // op ahead (within a day)
      // A phone's counter at its maximum carries into the next millisecond
      // instead of wrapping to 0 (which would make the clock go back).
      {{1000, 4}, 2000, kMaxCounter, 1500, {2001, 0}},
      {{2000, kMaxCounter}, 2000, 3, 1500, {2001, 0}},
      {{kMaxWall, kMaxCounter}, kMaxWall, kMaxCounter, 0, {kMaxWall, kMaxCounter}},  // saturates
  };
  for (const auto& c : cases) {
    Clock clock = c.clock;
    clock_receive(clock, c.w, c.c, c.now);
    EXPECT_EQ(clock, c.expected) << c.clock.wall << "," << c.clock.counter << " <- " << c.w << "," << c.c;
  }
}

TEST(HybridClock, StampsMoreThanADayAheadDoNotMoveIt) {
  const std::uint64_t now = 10'000'000;
  Clock clock{now - 10, 3};
  EXPECT_FALSE(clock_receive(clock, now + kClockAheadLimitMs + 1, 0, now));
  EXPECT_EQ(clock, (Clock{now - 10, 3}));
  EXPECT_TRUE(clock_receive(clock, now + kClockAheadLimitMs, 0, now));
  EXPECT_EQ(clock, (Clock{now + kClockAheadLimitMs, 1}));
  // now itself near the end of time: the limit does not overflow.
  Clock late{0, 0};
  EXPECT_TRUE(clock_receive(late, kMaxWall, 0, kMaxWall - 5));
  EXPECT_EQ(late, (Clock{kMaxWall, 1}));
}

TEST(HybridClock, LocalStampsStrictlyIncrease) {
  EXPECT_EQ(next_local_stamp({1000, 7}, 2000), (Clock{2000, 0}));
  EXPECT_EQ(next_local_stamp({1000, 7}, 1000), (Clock{1000, 8}));
  EXPECT_EQ(next_local_stamp({1000, 7}, 10), (Clock{1000, 8}));
  EXPECT_EQ(next_local_stamp({1000, kMaxCounter}, 1000), (Clock{1001, 0}));
  EXPECT_FALSE(next_local_stamp({kMaxWall, kMaxCounter}, 5));
}

}  // namespace
}  // namespace velkrin::companion::sync
