/*
 * Checks that a short thread name is kept whole and a long one is cut.
 */
#include "platform/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace velkrin::platform {
namespace {

std::string name_of_this_thread() {
  char buf[64] = {};
  EXPECT_EQ(::pthread_getname_np(::pthread_self(), buf, sizeof buf), 0);
  return buf;
}

// Linux refuses a name over 15 bytes outright; ours is cut instead.
TEST(ThreadName, NamesTheCallingThreadCuttingLongNames) {
  std::string short_name, long_name;
  // Renaming a separate thread leaves the test runner's own name alone, and the join makes both
  // strings ready to read.
  std::thread([&] {
    set_current_thread_name("velkrin-blob");
    short_name = name_of_this_thread();
    set_current_thread_name("velkrin-a-rather-long-name");
    long_name = name_of_this_thread();
  }).join();
  EXPECT_EQ(short_name, "velkrin-blob");
  // The first 15 of the 26 characters given.
  EXPECT_EQ(long_name, "velkrin-a-rathe");
}

}  // namespace
}  // namespace velkrin::platform
