#include "core/log/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/path_text.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::log {
namespace {

TEST(LogLevel, FilterFromEnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    Level level;
  };
  const Case cases[] = {
      {std::nullopt, Level::info}, {"", Level::error},     {"DEBUG", Level::debug}, {"Debug", Level::debug},
      {"4", Level::debug},         {"0", Level::off},      {"OFF", Level::off},     {"+3", Level::info},
      {"6", Level::info},          {"verbose", Level::info}, {" debug", Level::info}, {"-1", Level::info},
      {"5", Level::trace},         {"warn", Level::warn},  {"1", Level::error},     {"+", Level::info},
      {"99999999999999999999", Level::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_level_filter(c.text), c.level) << (c.text ? std::string(*c.text) : "<unset>");
  }
}

TEST(LogLine, LayoutAndQuoting) {
  using namespace std::chrono;
  const auto when = sys_days{year{2026} / 3 / 7} + hours{4} + minutes{5} + seconds{6} + microseconds{7};
  const auto line = format_line(when, Level::warn, "velkrin_windows_lib", "file received",
                                {{"name", "a \"b\"\n"}, {"size", 42}, {"ok", true}, {"delta", -3}});
  EXPECT_EQ(line,
            "2026-03-07T04:05:06.000007Z  WARN velkrin_windows_lib: file received name=\"a \\\"b\\\"\\n\" size=42 "
            "ok=true delta=-3");
  EXPECT_EQ(daily_file_name(when), "velkrin.log.2026-03-07");
}

// Text from outside that reaches a message (an error text naming a phone's
// file) cannot end the line and start a forged one.
TEST(LogLine, MessagesCannotForgeALine) {
  using namespace std::chrono;
  const auto when = sys_days{year{2026} / 1 / 2};
  const auto line = format_line(when, Level::info, "velkrin", std::string("failed: x\n2026-01-02T00:00:00.000000Z ERROR "
                                                                          "velkrin: forged\r\x01\\ \"q\""),
                                {});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line,
            "2026-01-02T00:00:00.000000Z  INFO velkrin: failed: x\\n2026-01-02T00:00:00.000000Z ERROR velkrin: "
            "forged\\r\\x01\\ \"q\"");
}

TEST(LogWriter, WritesFilteredEventsToTodaysFileAndAppends) {
  platform::testing::TempDir temp("velkrin_log");
  // A user's folder may be named in any script.
  const auto dir = temp / "logs Журнал ログ";
  for (int run = 0; run < 2; ++run) {
    auto guard = init(dir, Level::info);
    ASSERT_TRUE(guard) << guard.error();
    info("hello {braces}", {{"run", run}});
    debug("not written");
  }  // guard gone: queue drained
  const std::string text = platform::testing::read_file(dir / daily_file_name(std::chrono::system_clock::now()));
  EXPECT_NE(text.find("INFO velkrin: hello {braces} run=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO velkrin: hello {braces} run=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
  info("after the guard is gone: discarded");
}

// A line reaches the file while the program runs, not only when the writer
// stops: a program that is killed keeps its log.
TEST(LogWriter, LinesReachTheFileWithoutAFlush) {
  platform::testing::TempDir temp("velkrin_log");
  auto guard = init(temp / "logs", Level::info);
  ASSERT_TRUE(guard) << guard.error();
  info("written at once");
  const auto file = temp / "logs" / daily_file_name(std::chrono::system_clock::now());
  std::string text;
  for (int i = 0; i < 300 && text.find("written at once") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  EXPECT_NE(text.find("INFO velkrin: written at once\n"), std::string::npos) << text;
}

// The older of two guards, released after the newer one took over, leaves
// the newer writer running.
TEST(LogWriter, AnOlderGuardDoesNotStopANewerWriter) {
  platform::testing::TempDir temp("velkrin_log");
  auto older = init(temp / "old", Level::info);
  ASSERT_TRUE(older) << older.error();
  {
    auto newer = init(temp / "new", Level::info);
    ASSERT_TRUE(newer) << newer.error();
    older = LogGuard();  // the older guard goes while the newer one lives
    EXPECT_TRUE(enabled(Level::info));
    info("still logged");
  }  // the newer guard: queue drained
  const auto text = platform::testing::read_file(temp / "new" / daily_file_name(std::chrono::system_clock::now()));
  EXPECT_NE(text.find("still logged"), std::string::npos) << text;
  EXPECT_FALSE(enabled(Level::info)) << "the newer guard stops its own writer";
}

TEST(LogWriter, UnwritableFolderIsReported) {
  auto guard = init("/proc/velkrin-cannot-exist/logs", Level::info);
  EXPECT_FALSE(guard);
}

}  // namespace
}  // namespace velkrin::log
