// The Windows local watch: a hot key another program holds leaves the watch
// running on the mouse alone, instead of failing its start.
#include "platform/input.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace velkrin::platform {
namespace {

TEST(Win32LocalWatch, AHotKeyHeldElsewhereLeavesTheWatchRunning) {
  // This thread takes Ctrl+Alt+Esc first, as another program would.
  constexpr int kOtherId = 0x5D02;
  if (!RegisterHotKey(nullptr, kOtherId, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, VK_ESCAPE)) {
    GTEST_SKIP() << "Ctrl+Alt+Esc cannot be registered here";
  }
  auto watch = start_local_watch({});
  if (!watch && watch.error() == "the mouse hook could not be set") {
    UnregisterHotKey(nullptr, kOtherId);
    GTEST_SKIP() << "no mouse hook here";
  }
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_FALSE((*watch)->has_hot_key());
  watch->reset();
  UnregisterHotKey(nullptr, kOtherId);

  auto free = start_local_watch({});
  ASSERT_TRUE(free) << free.error();
  EXPECT_TRUE((*free)->has_hot_key());
}

}  // namespace
}  // namespace velkrin::platform
