#include "host/report/problem_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "host/report/report_zip.h"
#include "platform/testing/process_probe.h"
#include "platform/testing/temp_dir.h"

// The archive's layout is checked against python's zipfile and unzip in
// tests/e2e/test_problem_report.py; here the report's contents.

namespace velkrin::host {
namespace {

using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::write_file;

std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  const auto t = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

TEST(ReportZip, DosDateAndTime) {
  struct Case {
    std::int64_t ms;
    DosDateTime want;
  };
  const Case cases[] = {
      // 2026 is year 46 of the format; seconds count in steps of two.
      {utc_ms(2026, 1, 15, 12, 34, 57), {.time = (57 / 2) | (34 << 5) | (12 << 11), .date = 15 | (1 << 5) | (46 << 9)}},
      {utc_ms(1980, 1, 1), {.time = 0, .date = 0x0021}},
      {utc_ms(2107, 12, 31, 23, 59, 59), {.time = 29 | (59 << 5) | (23 << 11), .date = 31 | (12 << 5) | (127 << 9)}},
      // Outside the format's years: 1980-01-01 00:00.
      {utc_ms(1979, 12, 31, 23, 59, 59), {}},
      {utc_ms(2108, 1, 1), {}},
      {-1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dos_date_time(c.ms), c.want) << c.ms;
}

// The entries of a stored archive, read from its local headers.
std::vector<std::pair<std::string, std::string>> entries_of(const std::string& zip) {
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(zip[at])) |
                                          static_cast<unsigned>(static_cast<unsigned char>(zip[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at + 30 <= zip.size() && u32(at) == 0x04034b50) {
    const std::size_t size = u32(at + 18);
    const std::size_t name_len = u16(at + 26);
    out.emplace_back(zip.substr(at + 30, name_len), zip.substr(at + 30 + name_len, size));
    at += 30 + name_len + size;
  }
  return out;
}

const ReportFacts kFacts{.app_version = "1.0.0",
                         .core_version = "0.2.6",
                         .windows_build = 22631,
                         .created = 1768480497,
                         .paired = 2,
                         .connected = 1};

TEST(ProblemReport, SummaryWordForWord) {
  EXPECT_EQ(report_summary(kFacts),
            "Velkrin for Windows problem report\n"
            "\n"
            "App version: 1.0.0\n"
            "Core version: 0.2.6\n"
            "\n"
            "Windows: 11 (build 22631)\n"
            "Created: 1768480497 (Unix time)\n"
            "Paired iPhones: 2\n"
            "Connected now: 1\n"
            "\n"
            "Logs: the last 7 days, with IP and MAC addresses, names, file names and paths, links and long keys "
            "removed.\n"
            "Nothing was sent anywhere. Read the files before you share them.\n");
  for (auto [build, name] : {std::pair{21999u, "10"}, {22000u, "11"}, {0u, "10"}}) {
    ReportFacts f = kFacts;
    f.windows_build = build;
    EXPECT_NE(report_summary(f).find(std::string("Windows: ") + name + " (build " + std::to_string(build) + ")\n"),
              std::string::npos);
  }
}

TEST(ProblemReport, LogFileNames) {
  const std::pair<std::string, bool> cases[] = {
      {"velkrin.log.2026-01-05", true}, {"velkrin.log", true},     {"velkrin.lo", false},
      {"velkrin.log\xff", false},       {"Velkrin.log.1", false},  {"other.txt", false},
      {"velkrin.log.old.txt", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_log_file_name(name), want) << name;
}

// Ten daily files: the seven newest, newest first, each line redacted, CRLF
// ends as LF; other files of the folder stay out.
TEST(ProblemReport, NewestSevenLogsRedacted) {
  TempDir temp("velkrin_report");
  for (int day = 1; day <= 10; ++day) {
    char name[32];
    std::snprintf(name, sizeof name, "velkrin.log.2026-01-%02d", day);
    write_file(temp / "logs" / name, "day " + std::to_string(day) + " peer at 10.0.0." + std::to_string(day) +
                                         "\r\nname=\"Ann\" ok\r\nlast\n");
  }
  write_file(temp / "logs" / "notes.txt", "not a log");
  const auto path = write_problem_report(temp / "out" / "reports", temp / "logs", kFacts, "1768480497",
                                         [] { return utc_ms(2026, 1, 15, 12, 0, 0); });
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, temp / "out" / "reports" / "Velkrin-report-1768480497.zip");
  const auto entries = entries_of(read_file(*path));
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].first, "summary.txt");
  EXPECT_EQ(entries[0].second, report_summary(kFacts));
  for (int i = 0; i < 7; ++i) {
    const int day = 10 - i;
    char name[48];
    std::snprintf(name, sizeof name, "logs/velkrin.log.2026-01-%02d.txt", day);
    EXPECT_EQ(entries[1 + i].first, name);
    EXPECT_EQ(entries[1 + i].second, "day " + std::to_string(day) + " peer at <ip>\nname=\"<redacted>\" ok\nlast");
  }
}

// When the newest file alone is larger than the budget, its last part is
// kept from the first whole character after the cut; what is left of the
// budget goes to the next file's tail.
TEST(ProblemReport, BudgetKeepsTheNewestTailOnACharacterBoundary) {
  TempDir temp("velkrin_report");
  std::string big = "x";
  const std::string euro = "\xe2\x82\xac";
  big.reserve(kReportLogBudget + 2);
  while (big.size() < kReportLogBudget + 2) big += euro;
  ASSERT_EQ(big.size(), kReportLogBudget + 2);  // the cut falls inside the first "€"
  write_file(temp / "logs" / "velkrin.log.2026-01-03", big);
  write_file(temp / "logs" / "velkrin.log.2026-01-02", "hello world");
  write_file(temp / "logs" / "velkrin.log.2026-01-01", "never read");
  const auto path = write_problem_report(temp / "reports", temp / "logs", kFacts, "7");
  ASSERT_TRUE(path) << path.error().message();
  const auto entries = entries_of(read_file(*path));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].second.size(), kReportLogBudget - 2);
  EXPECT_EQ(entries[1].second.substr(0, 3), euro);
  EXPECT_EQ(entries[2].first, "logs/velkrin.log.2026-01-02.txt");
  EXPECT_EQ(entries[2].second, "ld");
}

// A log larger than the budget, read back by python's zipfile: its last
// 8 MiB of redacted text, ending with its last line, each whole line the
// redacted form of one of the file's, no address or name left.
TEST(ProblemReport, ALogLargerThanTheBudgetComesOutCutAndRedacted) {
  if (!platform::testing::has_tool("python3")) GTEST_SKIP() << "no python3 here";
  TempDir temp("velkrin_report");
  std::string log;
  int last = 0;
  for (int k = 0; log.size() < 10 * 1024 * 1024; ++k) {
    log += "line " + std::to_string(k) + " peer at 10.1." + std::to_string(k % 250) + ".7 name=\"Ann" +
           std::to_string(k) + "\" ok\r\n";
    last = k;
  }
  write_file(temp / "logs" / "velkrin.log.2026-01-02", log);
  const auto path = write_problem_report(temp / "reports", temp / "logs", kFacts, "9");
  ASSERT_TRUE(path) << path.error().message();
  const std::string check = R"(
import re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
assert names == ["summary.txt", "logs/velkrin.log.2026-01-02.txt"], names
kept = z.read(names[1])
assert len(kept) == int(sys.argv[2]), len(kept)
text = kept.decode()
assert "\r" not in text and "10.1." not in text and "Ann" not in text
cut, *whole = text.split("\n")
nums = [int(re.fullmatch(r'line (\d+) peer at <ip> name="<redacted>" ok', w).group(1)) for w in whole]
assert nums == list(range(nums[0], int(sys.argv[3]) + 1)), (nums[0], nums[-1])
assert ('line %d peer at <ip> name="<redacted>" ok' % (nums[0] - 1)).endswith(cut), cut
print("ok")
)";
  write_file(temp / "check.py", check);
  const auto out = platform::testing::run_capture("python3 '" + (temp / "check.py").string() + "' '" + path->string() +
                                                  "' " + std::to_string(kReportLogBudget) + " " + std::to_string(last));
  ASSERT_TRUE(out) << "python's zipfile disagrees";
  EXPECT_EQ(*out, "ok\n");
}

TEST(ProblemReport, FailuresAndMissingLogs) {
  TempDir temp("velkrin_report");
  // No logs folder: the summary alone.
  auto path = write_problem_report(temp / "reports", temp / "no-logs", kFacts, "1");
  ASSERT_TRUE(path);
  EXPECT_EQ(entries_of(read_file(*path)).size(), 1u);
  // The same stamp again replaces the file.
  write_file(temp / "logs" / "velkrin.log.2026-01-01", "a");
  path = write_problem_report(temp / "reports", temp / "logs", kFacts, "1");
  ASSERT_TRUE(path);
  EXPECT_EQ(entries_of(read_file(*path)).size(), 2u);
  // A file where the reports folder should be.
  write_file(temp / "blocked", "");
  EXPECT_FALSE(write_problem_report(temp / "blocked" / "reports", temp / "logs", kFacts, "1"));
  // A stamp never leads out of the reports folder.
  for (const char* stamp : {"../../escape", "a/b", "a\\b", "", ".."}) {
    const auto refused = write_problem_report(temp / "reports", temp / "logs", kFacts, stamp);
    ASSERT_FALSE(refused) << stamp;
    EXPECT_EQ(refused.error(), std::make_error_code(std::errc::invalid_argument));
  }
  EXPECT_FALSE(std::filesystem::exists(temp / "escape.zip"));
}

}  // namespace
}  // namespace velkrin::host
