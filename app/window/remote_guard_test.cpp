#include "app/window/remote_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/testing/input_feed.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

using namespace std::chrono_literals;
using platform::ScreenPoint;
namespace feed = platform::testing;

struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::int64_t, bool>> got;
  RemoteGuard::Report sink() {
    return [this](std::int64_t amount, bool forced) {
      {
        std::lock_guard lock(mutex);
        got.emplace_back(amount, forced);
      }
      cv.notify_all();
    };
  }
  // Waits (generously) until n reports came; gives what came.
  std::vector<std::pair<std::int64_t, bool>> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
    return got;
  }
};


TEST(RemoteGuard, MeasuresLocalMovesFromTheLastPointInjectedOrNot) {
  Reports reports;
  RemoteGuard guard(reports.sink());
  guard.set_wanted(true);
  if (!feed::feed_mouse_move({100, 100}, false)) GTEST_SKIP() << "the system's own watch cannot be fed";
  // The first move after a start only records the point; an injected move
  // moves the point without counting; the next local move is measured
  // from there: 1 right and 1 down is 2.
  ASSERT_TRUE(feed::feed_mouse_move({500, 500}, true));
  ASSERT_TRUE(feed::feed_mouse_move({501, 501}, false));
  EXPECT_EQ(reports.wait_for(1), (std::vector<std::pair<std::int64_t, bool>>{{2, false}}));
}

TEST(RemoteGuard, TheHotKeyForcesAPauseAndStopStartLeavesOneWatch) {
  Reports reports;
  RemoteGuard guard(reports.sink());
  guard.set_wanted(true);
  guard.set_wanted(true);  // nothing changes
  if (!feed::feed_hot_key()) GTEST_SKIP() << "the system's own watch cannot be fed";
  EXPECT_EQ(reports.wait_for(1), (std::vector<std::pair<std::int64_t, bool>>{{0, true}}));
  guard.set_wanted(false);
  EXPECT_FALSE(guard.watching());
  EXPECT_FALSE(feed::feed_hot_key());  // nothing listens once stopped
  guard.set_wanted(true);
  ASSERT_TRUE(feed::feed_hot_key());
  EXPECT_EQ(reports.wait_for(2), (std::vector<std::pair<std::int64_t, bool>>{{0, true}, {0, true}}));
}

// Ctrl+Alt+Esc taken by another program: the guard runs on the mouse alone,
// with no pause of every phone renewed while the key stays taken.
TEST(RemoteGuard, AHotKeyHeldElsewhereLeavesTheMouseGuarding) {
  if (!feed::hold_hot_key_elsewhere(true)) GTEST_SKIP() << "a held hot key cannot be arranged here";
  struct Release {
    ~Release() { feed::hold_hot_key_elsewhere(false); }
  } release;
  Reports reports;
  RemoteGuard guard(reports.sink());
  guard.set_wanted(true);
  EXPECT_TRUE(guard.watching());
  EXPECT_FALSE(feed::feed_hot_key());  // the key goes to the program holding it
  ASSERT_TRUE(feed::feed_mouse_move({10, 10}, false));
  ASSERT_TRUE(feed::feed_mouse_move({13, 14}, false));
  EXPECT_EQ(reports.wait_for(1), (std::vector<std::pair<std::int64_t, bool>>{{7, false}}));
}

TEST(RemoteGuard, AGuardThatCannotStartPausesEveryoneAndTriesAgain) {
  if (!feed::fail_next_watch_start()) GTEST_SKIP() << "a failing start cannot be arranged here";
  Reports reports;
  RemoteGuard guard(reports.sink());
  guard.set_wanted(true);
  EXPECT_FALSE(guard.watching());
  // Paused at once, then the watch is tried again and runs.
  EXPECT_EQ(reports.wait_for(1).front(), (std::pair<std::int64_t, bool>{0, true}));
  EXPECT_TRUE(platform::testing::eventually([&] { return guard.watching(); }));
}

}  // namespace
}  // namespace velkrin::app
