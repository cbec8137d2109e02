/*
 * Sends real signals to its own process and checks what the watcher makes of them: the first runs
 * the callable on the watcher's thread, where Calls counts it, and a second ends the process.
 * Cases that must die run in a death-test child, whose exit codes name the step that went wrong.
 * Only one watcher may exist in the process, so each one has to be destroyed before the next is
 * made.
 */
#include "platform/quit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace velkrin::platform {
namespace {

using namespace std::chrono_literals;

// Counts the callable's calls and lets a test wait for one.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;

  // The callable keeps a pointer to this object, so Calls must outlive the watcher; the tests
  // declare it first for that reason.
  std::function<void()> callable() {
    return [this] {
      std::lock_guard lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  // Waits (bounded, for failure only) until count reaches n.
  bool wait_for(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return count >= n; });
  }
};

class QuitSignals : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignals, TheFirstRequestCallsOnceAndTheProcessGoesOn) {
  Calls calls;
  auto watcher = QuitRequests::watch(calls.callable());
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  ASSERT_TRUE(calls.wait_for(1));
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.count, 1);
}

TEST_P(QuitSignals, ASecondRequestEndsTheProcessAsTheSignalWould) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int sig = GetParam();
  // Exit code 2 means no watcher, 3 no first call, 4 survival of the second signal. Waiting for
  // the call between the two kills matters because pending signals of one kind merge into one.
  EXPECT_EXIT(
      {
        Calls calls;
        auto watcher = QuitRequests::watch(calls.callable());
        if (!watcher) std::_Exit(2);
        ::kill(::getpid(), sig);
        if (!calls.wait_for(1)) std::_Exit(3);
        ::kill(::getpid(), sig);
        // Only a request that did not end the process gets here.
        std::this_thread::sleep_for(20s);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(sig), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignals, ::testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto& info) {
  return info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP";
});

TEST(QuitRequestsWatch, OneWatcherAtATimeAndTheDefaultComesBackAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Calls calls;
  {
    auto first = QuitRequests::watch(calls.callable());
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(QuitRequests::watch([] {}));
  }
  // A new watcher may follow, and gets its own first request.
  {
    auto again = QuitRequests::watch(calls.callable());
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(calls.wait_for(1));
  }
  // The arrow on the expected reaches the unique_ptr, so reset() destroys the watcher and puts
  // SIGTERM's previous action back before the kill.
  EXPECT_EXIT(
      {
        auto watcher = QuitRequests::watch([] {});
        if (!watcher) std::_Exit(2);
        watcher->reset();
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(20s);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace velkrin::platform
