/*
 * Runs the schedule on the test's own thread with a wait that returns at once, so no real time has
 * to pass. The wait function is where each test acts: it looks at what the last prune left, moves
 * the clock or drops the hub, and its result decides whether the loop goes on.
 */
#include "host/sync/prune_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "companion/sync/clip_history.h"

namespace velkrin::host {
namespace {

namespace sync = companion::sync;
using namespace std::chrono_literals;

constexpr std::uint64_t kPruneNow = 1'760'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;

TEST(PruneSchedule, PrunesAtOnceThenAfterEverySixHoursOfTheInjectedClock) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(kPruneNow);
  SyncHubParts parts;
  parts.now_ms = [clock] { return clock->load(); };
  parts.settings.max_days = 1;
  // Well above the three clips, so only their age can prune them.
  parts.settings.max_items = 100;
  auto hub = std::make_shared<SyncHub>(std::move(parts));
  for (const auto& [text, age] :
       {std::pair{"two days old", 48 * kHour}, {"twenty hours old", 20 * kHour}, {"fresh", std::uint64_t{0}}}) {
    std::lock_guard lock(hub->mutex);
    sync::ClipCapture capture;
    capture.kind = "text";
    capture.text = text;
    ASSERT_TRUE(sync::record_clip(hub->replica, capture, "Desk", "pc", "copy", kPruneNow - age));
  }
  const auto visible = [&] {
    std::vector<std::string> texts;
    for (const auto& item : hub->clip_items_snapshot()) texts.push_back(item.text);
    std::sort(texts.begin(), texts.end());
    return texts;
  };

  std::vector<std::chrono::seconds> waits;
  std::vector<std::vector<std::string>> seen;
  run_prune_schedule(hub, [&](std::chrono::seconds period) {
    seen.push_back(visible());
    waits.push_back(period);
    // Six hours are 21,600,000 ms: the clip of twenty hours is now 26 hours old, past the one-day
    // limit, while "fresh" is 6.
    clock->fetch_add(static_cast<std::uint64_t>(period.count()) * 1000);
    // True once, then false: two prunes and two waits.
    return waits.size() < 2;
  });
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{21'600s, 21'600s}));
  using Texts = std::vector<std::string>;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Texts{"fresh", "twenty hours old"}));  // the first prune ran before any wait
  EXPECT_EQ(seen[1], (Texts{"fresh"}));                      // six hours later the second one is past a day
  EXPECT_EQ(visible(), (Texts{"fresh"}));
}

TEST(PruneSchedule, EndsOnceTheHubIsGone) {
  auto hub = std::make_shared<SyncHub>();
  std::weak_ptr<SyncHub> weak = hub;
  int waits = 0;
  run_prune_schedule(weak, [&](std::chrono::seconds) {
    ++waits;
    // Drops the last owner, as the schedule keeps no reference while waiting. Since this wait
    // always gives true, only the failed lock can end the loop.
    hub.reset();
    return true;
  });
  EXPECT_EQ(waits, 1);
}

}  // namespace
}  // namespace velkrin::host
