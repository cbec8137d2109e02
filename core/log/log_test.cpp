#include "core/log/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/path_text.h"
#include "platform/testing/file_access_probe.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/eventually.h"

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
  // The log says who connected and what came: the user's alone.
  for (const auto& p : {dir, dir / daily_file_name(std::chrono::system_clock::now())}) {
    const auto private_ = platform::testing::is_owner_only(p);
    if (!private_) GTEST_SKIP() << "this system's access lists are not looked at here";
    EXPECT_TRUE(*private_) << p.string();
  }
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
  (void)platform::testing::eventually([&] {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    return text.find("written at once") != std::string::npos;
  });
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

namespace velkrin::log {
namespace {

// A day's file stops at its cap with one line that says so; files of days
// long past go when a day's file opens, other files stay.
TEST(LogWriter, ADaysFileHasACapAndOldDaysAreRemoved) {
  platform::testing::TempDir temp("velkrin_log");
  const auto dir = temp / "logs";
  std::filesystem::create_directories(dir);
  const auto now = std::chrono::system_clock::now();
  const std::string today = daily_file_name(now);
  struct Old {
    std::string name;
    bool kept;
  } files[] = {
      {daily_file_name(now - std::chrono::days(15)), false},
      {daily_file_name(now - std::chrono::days(400)), false},
      {daily_file_name(now - std::chrono::days(13)), true},
      {"velkrin.log.notes", true},
      {"other.txt", true},
  };
  for (const auto& f : files) std::ofstream(dir / f.name) << "x\n";
  {
    auto guard = init(dir, Level::info, {.daily_cap = 400, .keep_days = 14});
    ASSERT_TRUE(guard) << guard.error();
    for (int i = 0; i < 20; ++i) info("a line of some length", {{"i", i}});
  }
  for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(dir / f.name), f.kept) << f.name;
  const std::string text = platform::testing::read_file(dir / today);
  EXPECT_LE(text.size(), 400u + 200u);
  EXPECT_NE(text.find("i=0\n"), std::string::npos);
  EXPECT_EQ(text.find("i=19\n"), std::string::npos);
  const auto cap_line = text.find("log size cap reached");
  ASSERT_NE(cap_line, std::string::npos) << text;
  EXPECT_EQ(text.find('\n', cap_line), text.size() - 1) << "the cap line is the last";
}

// Lines about strangers stop at their share of the day; the program's own
// lines go on being written after them, up to the day's cap.
TEST(LogWriter, StrangersHaveAShareOfTheirOwnInsideTheCap) {
  platform::testing::TempDir temp("velkrin_log");
  const auto dir = temp / "logs";
  {
    auto guard = init(dir, Level::info, {.daily_cap = 20000, .keep_days = 14, .stranger_cap = 1000});
    ASSERT_TRUE(guard) << guard.error();
    for (int i = 0; i < 200; ++i) {
      event(Level::warn, kDefaultTarget, "session error: stranger", {{"n", i}}, Budget::stranger);
    }
    for (int i = 0; i < 20; ++i) info("own line", {{"n", i}});
    event(Level::warn, kDefaultTarget, "session error: stranger", {{"n", 1000}}, Budget::stranger);
    flush();
  }
  const std::string text = platform::testing::read_file(dir / daily_file_name(std::chrono::system_clock::now()));
  std::size_t stranger_bytes = 0;
  std::size_t own_lines = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("stranger n=") != std::string::npos) stranger_bytes += line.size() + 1;
    if (line.find("own line") != std::string::npos) ++own_lines;
  }
  EXPECT_GT(stranger_bytes, 0u);
  EXPECT_LE(stranger_bytes, 1000u);
  EXPECT_EQ(own_lines, 20u) << text;
  EXPECT_NE(text.find("strangers' share of the log reached"), std::string::npos) << text;
  EXPECT_EQ(text.find("n=1000"), std::string::npos) << "strangers stay out for the rest of the day";
  EXPECT_EQ(text.find("log size cap reached"), std::string::npos);
}

TEST(RepeatGate, OncePerWindowWithTheCountLeftOut) {
  using namespace std::chrono_literals;
  RepeatGate gate(60s, 2);
  const RepeatGate::Clock::time_point t0{};
  struct Step {
    const char* kind;
    const char* address;
    std::chrono::seconds at;
    std::optional<std::uint64_t> logged;
  } steps[] = {
      {"handshake", "10.0.0.1", 0s, 0},             {"handshake", "10.0.0.1", 1s, std::nullopt},
      {"handshake", "10.0.0.1", 59s, std::nullopt},  {"handshake", "10.0.0.2", 2s, 0},  // another address
      {"handshake", "10.0.0.1", 60s, 2},            // the window passed: logged with the two left out
      {"handshake", "10.0.0.1", 61s, std::nullopt},
      {"timeout", "10.0.0.3", 62s, 0},  // a third key: the one logged longest ago (10.0.0.2) is forgotten
      {"handshake", "10.0.0.2", 63s, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.kind) + " " + s.address + " " + std::to_string(s.at.count()));
    EXPECT_EQ(gate.admit(s.kind, s.address, t0 + s.at), s.logged);
  }
}

}  // namespace
}  // namespace velkrin::log
