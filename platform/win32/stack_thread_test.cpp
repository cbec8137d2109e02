/*
 * Checks that the body runs on a thread other than the caller's, with a stack range of at least 8
 * MiB; the captured locals are read once the call has returned.
 */
#include "platform/stack_thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

namespace velkrin::platform {
namespace {

TEST(StackThread, BodyRunsOnAnotherThreadWithTheAskedStack) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  std::thread::id ran_on;
  auto r = run_on_thread_with_stack(kStack, [&] {
    ran_on = std::this_thread::get_id();
    GetCurrentThreadStackLimits(&low, &high);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(high - low, kStack);
}

}  // namespace
}  // namespace velkrin::platform
