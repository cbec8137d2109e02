/*
 * Drives a saver with fake saves that append a number to a list, so a test can read back which
 * snapshots were written and in what order. The gate in Disk holds a save in the middle of its
 * run, which lets a test submit more while one is known to be running. The usual order is to close
 * the gate, submit, wait until the save has entered, open the gate, then flush or destroy the
 * saver. Each Disk is declared before its saver and so outlives it, because the saves and the
 * failure callback keep a pointer to the Disk.
 */
#include "host/saving/latest_saver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkrin::host {
namespace {

using namespace std::chrono_literals;

// What the saves wrote, and a gate that holds a save until the test opens it.
struct Disk {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> written;       // guarded by mutex
  bool gate_open = true;          // guarded by mutex
  int entered = 0;                // guarded by mutex; saves that have begun
  int fail_left = 0;              // guarded by mutex; the next saves that fail
  std::vector<std::uint64_t> failures_seen;  // guarded by mutex

  LatestSaver::Save save_of(int value) {
    return [this, value]() -> std::expected<void, std::string> {
      std::unique_lock lock(mutex);
      ++entered;
      // Test waits and held saves share this one condition variable, so notify_one could wake a
      // waiter whose condition is still false.
      changed.notify_all();
      // The wait gives up the mutex while the gate is shut; otherwise open_gate could not take it.
      changed.wait(lock, [&] { return gate_open; });
      if (fail_left > 0) {
        --fail_left;
        return std::unexpected(std::string("disk full"));
      }
      written.push_back(value);
      return {};
    };
  }
  void close_gate() {
    std::lock_guard lock(mutex);
    gate_open = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex);
      gate_open = true;
    }
    changed.notify_all();
  }
  void wait_entered(int n) {
    std::unique_lock lock(mutex);
    // A time-out fails the test, but ASSERT_TRUE returns only from this helper, so the calling
    // test goes on.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered >= n; }));
  }
  void wait_failures(std::size_t n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return failures_seen.size() >= n; }));
  }
  LatestSaver::Options options() {
    LatestSaver::Options o;
    o.thread_name = "test-saver";
    o.on_failure = [this](const std::string& error, std::uint64_t in_a_row) {
      EXPECT_EQ(error, "disk full");
      {
        // The save has returned, and so released this mutex, before its error can be reported; the
        // lock is not recursive.
        std::lock_guard lock(mutex);
        failures_seen.push_back(in_a_row);
      }
      changed.notify_all();
    };
    return o;
  }
};

TEST(LatestSaver, ABurstWhileAWriteRunsCostsOneMoreWriteOfTheNewest) {
  Disk disk;
  LatestSaver saver(disk.options());
  disk.close_gate();
  saver.submit(disk.save_of(0));
  // Without this wait save 0 could still be pending when the burst starts and be replaced by it.
  // With it, 0 is running, 1 to 99 are replaced and 100 is written: 2 written + 99 replaced = 101
  // submitted.
  disk.wait_entered(1);
  for (int i = 1; i <= 100; ++i) saver.submit(disk.save_of(i));
  disk.open_gate();
  ASSERT_TRUE(saver.flush(10s));
  std::lock_guard lock(disk.mutex);
  EXPECT_EQ(disk.written, (std::vector<int>{0, 100}));
  const auto counts = saver.counts();
  EXPECT_EQ(counts.submitted, 101u);
  EXPECT_EQ(counts.written, 2u);
  EXPECT_EQ(counts.replaced, 99u);
  EXPECT_EQ(counts.failed, 0u);
}

TEST(LatestSaver, FailuresAreCountedInARowAndTheNextSnapshotOrAFlushTriesAgain) {
  Disk disk;
  LatestSaver saver(disk.options());
  {
    std::lock_guard lock(disk.mutex);
    disk.fail_left = 3;
  }
  saver.submit(disk.save_of(1));
  // The write failed, and so did the flush's second try of it.
  EXPECT_FALSE(saver.flush(10s));
  saver.submit(disk.save_of(2));
  // The third failure uses up fail_left, so the flush below makes the try that succeeds.
  disk.wait_failures(3);
  // The flush tries the failed newest snapshot again.
  EXPECT_TRUE(saver.flush(10s));
  std::lock_guard lock(disk.mutex);
  EXPECT_EQ(disk.failures_seen, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(disk.written, std::vector<int>{2});
  EXPECT_EQ(saver.counts().failed, 3u);
}

TEST(LatestSaver, AFlushIsBoundedWhenAWriteHangs) {
  Disk disk;
  LatestSaver saver(disk.options());
  disk.close_gate();
  saver.submit(disk.save_of(7));
  disk.wait_entered(1);
  // The save cannot end while the gate is shut, so the false comes from the 20 ms limit.
  EXPECT_FALSE(saver.flush(20ms));
  disk.open_gate();
  EXPECT_TRUE(saver.flush(10s));
}

TEST(LatestSaver, TheLastSnapshotIsWrittenWhenTheSaverGoes) {
  Disk disk;
  {
    LatestSaver saver(disk.options());
    disk.close_gate();
    saver.submit(disk.save_of(1));
    disk.wait_entered(1);
    saver.submit(disk.save_of(2));
    saver.submit(disk.save_of(3));
    // Opened before the scope ends, because the destructor has to see the held save through.
    // Snapshot 2 is missing from the result because 3 replaced it while 1 was held.
    disk.open_gate();
  }
  std::lock_guard lock(disk.mutex);
  EXPECT_EQ(disk.written, (std::vector<int>{1, 3}));
}

TEST(LatestSaver, WritesFromManyThreadsNeverOverlapAndTheNewestLands) {
  std::mutex mutex;
  int running = 0, most = 0, last = -1;
  LatestSaver saver(LatestSaver::Options{});
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Numbered under a lock so that the order handed over is the number order.
        std::lock_guard order(mutex);
        const int n = next++;
        // submit runs with the mutex held and the save takes the same mutex, so the test relies on
        // submit not waiting for a save.
        saver.submit([&, n]() -> std::expected<void, std::string> {
          {
            std::lock_guard lock(mutex);
            most = std::max(most, ++running);
            EXPECT_GT(n, last);
            last = n;
          }
          // The mutex is free between the two locked parts, so an overlapping save could get in
          // and raise most to 2.
          std::this_thread::yield();
          std::lock_guard lock(mutex);
          --running;
          return {};
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(saver.flush(10s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(most, 1);
  // Four threads of 50 give the numbers 0 to 199; replaced ones may be skipped, but the last must
  // land.
  EXPECT_EQ(last, 199);
}

}  // namespace
}  // namespace velkrin::host
