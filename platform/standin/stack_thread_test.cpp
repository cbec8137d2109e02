/*
 * Checks that the body runs on another thread with at least the asked stack, and that a refused
 * size gives an error without running it.
 */
#include "platform/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace velkrin::platform {
namespace {

TEST(StackThread, BodyRunsOnAnotherThreadWithTheAskedStack) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  std::size_t seen = 0;
  std::thread::id ran_on;
  auto r = run_on_thread_with_stack(kStack, [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    // A failed ASSERT_EQ leaves only the lambda, so seen stays 0 and the size check at the end
    // fails too.
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ::pthread_attr_getstacksize(&attr, &seen);
    ::pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(seen, kStack);
}

TEST(StackThread, AStackTheSystemRefusesFailsWithoutRunningTheBody) {
  bool ran = false;
  auto r = run_on_thread_with_stack(1, [&] { ran = true; });  // below the system's minimum
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velkrin::platform
