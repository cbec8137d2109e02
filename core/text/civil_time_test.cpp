#include "core/text/civil_time.h"

#include <gtest/gtest.h>

namespace velkrin::text {
namespace {

// Instants whose UTC calendar is known (`date -u -d @N` agrees with each).
TEST(CivilTime, UtcDateAndTimeOfKnownInstants) {
  struct Case {
    long long unix_seconds;
    CivilTime want;
  };
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {951782400, {2000, 2, 29, 0, 0, 0}},      // a leap day of a year divisible by 400
      {1709251199, {2024, 2, 29, 23, 59, 59}},  // the last second of a leap day
      {1714566896, {2024, 5, 1, 12, 34, 56}},
      {4102444800, {2100, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    const auto got = utc_civil(std::chrono::sys_seconds(std::chrono::seconds(c.unix_seconds)));
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
  }
}

}  // namespace
}  // namespace velkrin::text
