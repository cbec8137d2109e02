/*
 * Drives the throttle with made-up instants, so no test sleeps or depends on real time. The
 * fixture installs a callback that stores each event, and the tests compare the stored events with
 * the calls made.
 */
#include "core/session/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkrin::session {
namespace {

using namespace std::chrono_literals;

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_.install([this](const ProgressEvent& e) { events_.push_back(e); });
    tracker_.name = "a.bin";
    tracker_.total = 10 << 20;
  }
  void at(Clock::duration offset, std::uint64_t bytes) {
    emit_progress(tracker_, Direction::receive, bytes, slot_, t0_ + offset);
  }
  ProgressSlot slot_;
  ProgressTracker tracker_;
  std::vector<ProgressEvent> events_;
  Clock::time_point t0_ = Clock::time_point(1000s);
};

TEST_F(Progress, ThrottlesByTimeAndBytesButNeverTheCompletion) {
  at(0ms, 0);                 // first call always reports
  // Being dropped, this call does not move last_bytes, so the smaller counts below are still
  // measured from 0.
  at(50ms, 5 << 20);          // too soon, whatever the bytes
  at(200ms, (1 << 20) - 1);   // late enough, too few bytes
  at(300ms, 2 << 20);         // both: reports
  at(301ms, 10 << 20);        // completing: reports at once
  at(900ms, 10 << 20);        // after done: dropped
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].rate_bps, 0);
  EXPECT_EQ(events_[0].bytes_done, 0u);
  EXPECT_FALSE(events_[0].done);
  EXPECT_EQ(events_[1].bytes_done, 2u << 20);
  // Measured from the report at 0 ms, not from the dropped calls: 2097152 bytes in 0.3 s, about
  // 6990507 bytes per second.
  EXPECT_NEAR(events_[1].rate_bps, (2 << 20) / 0.3, 1.0);
  EXPECT_EQ(events_[1].elapsed, 300ms);
  EXPECT_TRUE(events_[2].done);
  EXPECT_EQ(events_[2].direction, Direction::receive);
}

TEST_F(Progress, EmptyFileReportsOnceAsDone) {
  tracker_.total = 0;
  at(0ms, 0);
  // The first call already met the total of 0 and set done, which stops this one.
  at(500ms, 0);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].done);
}

TEST_F(Progress, WithoutCallbackTheTrackerIsUntouched) {
  slot_.clear();
  at(0ms, 100);
  EXPECT_FALSE(tracker_.started_at);
  EXPECT_FALSE(tracker_.last_at);
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace velkrin::session
