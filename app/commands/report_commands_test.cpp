#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/commands/command_bodies.h"
#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "platform/path_text.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

using platform::testing::read_file;
using platform::testing::write_file;

// Without a running host the report is still written, with no phones; it
// lands in "reports" beside the logs folder and holds the redacted logs of
// the folder set-up recorded.
TEST(ReportProblem, WritesTheReportWithoutAHost) {
  platform::testing::TempDir temp("velkrin_report_cmd");
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  const auto logs = temp / "logs";
  write_file(logs / "velkrin.log.2026-01-02", "peer at 192.168.7.9:41771 name=\"Ann\"\n");
  rt->handle().state<AppState>()->log_dir.set(logs);

  const auto answer = rt->invoke_waiting("main", "report_problem");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->kind, shell::PageAnswer::Kind::resolved) << answer->json;
  const auto path = platform::path_from_utf8(nlohmann::json::parse(answer->json).get<std::string>());
  const auto reports = reports_folder(rt->handle());
  ASSERT_TRUE(reports);
  EXPECT_EQ(*reports, rt->app_log_dir()->parent_path() / "reports");
  EXPECT_EQ(path.parent_path(), *reports);
  EXPECT_TRUE(path.filename().string().starts_with("Velkrin-report-"));
  const std::string zip = read_file(path);
  EXPECT_NE(zip.find("Paired iPhones: 0\nConnected now: 0\n"), std::string::npos);
  EXPECT_NE(zip.find("peer at <ip> name=\"<redacted>\""), std::string::npos);
  EXPECT_EQ(zip.find("192.168.7.9"), std::string::npos);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace velkrin::app
