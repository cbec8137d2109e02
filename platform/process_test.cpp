#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testing/environment.h"

namespace velkrin::platform {
namespace {

// Values outside any single-byte code page come back as the UTF-8 they were
// set with; an unset name is nullopt.
TEST(ProcessEnvironment, ValuesAreUtf8Text) {
  const std::string name = "VELKRIN_PROCESS_TEST";
  const std::string value = "\xd0\x96\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb \xe3\x83\xad\xe3\x82\xb0 \xf0\x9f\x93\xb7";
  testing::set_environment_variable(name, value);
  EXPECT_EQ(environment_variable(name), value);
  testing::set_environment_variable(name, std::nullopt);
  EXPECT_EQ(environment_variable(name), std::nullopt);
  // Longer than a first guess at the buffer's size.
  const std::string long_value(3000, 'x');
  testing::set_environment_variable(name, long_value);
  EXPECT_EQ(environment_variable(name), long_value);
  testing::set_environment_variable(name, std::nullopt);
}

// A thread that runs is counted; once joined it is not. A joined thread can
// stay in the system's count a moment after the join, and an earlier test's
// thread may be leaving as this one starts: the round is tried again until
// nothing else moved during it.
TEST(ProcessRunning, OwnProcessRunsAndNumbersNoProcessHasDoNot) {
  EXPECT_TRUE(process_is_running(current_process_id()));
  EXPECT_FALSE(process_is_running(0));
  // Above what either system hands out.
  EXPECT_FALSE(process_is_running(0x7FFFFFF0));
  EXPECT_FALSE(process_is_running(std::uint64_t{1} << 40));
}

TEST(ProcessThreads, CountFollowsAThreadsLife) {
  using namespace std::chrono_literals;
  bool followed = false;
  for (int round = 0; round < 100 && !followed; ++round) {
    const std::size_t before = current_thread_count();
    ASSERT_GT(before, 0u);
    std::mutex mu;
    std::condition_variable cv;
    bool counted = false;
    std::thread t([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return counted; });
    });
    const std::size_t during = current_thread_count();
    {
      std::lock_guard lock(mu);
      counted = true;
    }
    cv.notify_all();
    t.join();
    for (int i = 0; i < 200 && current_thread_count() != before; ++i) std::this_thread::sleep_for(10ms);
    followed = during == before + 1 && current_thread_count() == before;
  }
  EXPECT_TRUE(followed);
}

// The rules Windows programs read their arguments by.
TEST(WindowsArguments, SplitTable) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {R"x(name="Velkrin (iPhone link)" dir=in)x", {"name=Velkrin (iPhone link)", "dir=in"}},
      {R"("" x)", {"", "x"}},
      {R"(a\b c\\d)", {R"(a\b)", R"(c\\d)"}},              // backslashes not before a quote are literal
      {R"(a\"b c)", {R"(a"b)", "c"}},                     // odd count: a literal quote
      {R"(a\\"b c" d)", {R"(a\b c)", "d"}},               // even count: half, and the quote groups
      {R"("a ""quoted"" word")", {R"(a "quoted" word)"}},  // "" inside quotes is one quote
      {R"("unclosed  tail)", {"unclosed  tail"}},
      {R"(x"y z"w)", {"xy zw"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_windows_arguments(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace velkrin::platform
