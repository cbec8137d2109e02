/*
 * Checks the tick count against steady_clock, over a burst of reads and then a short sleep.
 */
#include "platform/tick_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velkrin::platform {
namespace {

TEST(TickCount, AdvancesInMillisecondsAndNeverGoesBack) {
  const auto wall_start = std::chrono::steady_clock::now();
  const std::uint64_t start = tick_count_ms();
  std::uint64_t last = start;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t now = tick_count_ms();
    ASSERT_GE(now, last);
    last = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const std::uint64_t end = tick_count_ms();
  // The wall clock starts before the first tick and is read after the last, so it covers the whole
  // tick interval: 75 ms measured allows at most 91.
  const auto wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_start).count();
  // The system tick may be as coarse as 16 ms.
  EXPECT_GE(end - start, 60u - 16u);
  EXPECT_LE(end - start, static_cast<std::uint64_t>(wall_ms) + 16u);
}

}  // namespace
}  // namespace velkrin::platform
