/*
 * Checks cups_status_bits through a table: each row gives a printer state, a reasons string and
 * the accepting flag, together with the full mask they must produce. The function works on its
 * arguments alone, so no print server is needed.
 */
#include <gtest/gtest.h>

#include "platform/standin/printing/cups_media.h"

namespace velkrin::platform {
namespace {

TEST(CupsStatusBits, StatesAndReasonsBecomeSpoolerBits) {
  struct Case {
    const char* name;
    int state;
    const char* reasons;
    bool accepting;
    // The whole mask is compared, so a stray extra bit fails a row as well as a missing one.
    std::uint32_t want;
  } cases[] = {
      {"idle", 3, "none", true, 0},
      {"printing", 4, "none", true, 0x200},
      {"disabled queue", 5, "paused", true, 0x1},
      {"stopped without a reason", 5, "none", true, 0x1},
      {"rejecting jobs", 3, "none", false, 0x1000},
      {"offline report counts", 3, "offline-report", true, 0x80},
      {"jam and empty tray", 3, "media-jam-error,media-empty-error", true, 0x8 | 0x10},
      {"a warning is news only", 3, "media-empty-warning", true, 0},
      {"toner low as a warning", 3, "toner-low-warning", true, 0x20000},
      {"toner empty", 3, "toner-empty", true, 0x40000},
      {"door", 3, "cover-open-error", true, 0x400000},
      {"unknown device error", 3, "com.example-fuser-error", true, 0x2},
      {"unknown report ignored", 3, "com.example-warming-report", true, 0},
      {"spaces after commas", 5, "paused, media-needed", true, 0x1 | 0x10},
  };
  // A failed row does not stop the loop, and its name tells which one it was.
  for (const auto& c : cases) {
    EXPECT_EQ(cups_status_bits(c.state, c.reasons, c.accepting), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velkrin::platform
