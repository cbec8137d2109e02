// The stand-in shell starts nothing: it records and answers as scripted, and
// hands only web links on.
#include "platform/shell_exec.h"

#include <gtest/gtest.h>

#include "platform/standin/shell_exec_record.h"

namespace velkrin::platform {
namespace {

TEST(StandinShell, RecordsCallsAndAnswersNoApplicationUnlessScripted) {
  standin::clear_shell_calls();
  standin::script_shell(false, std::nullopt);
  EXPECT_FALSE(shell_open_file("/tmp/report.pdf"));
  EXPECT_FALSE(shell_open_url("https://example.org"));
  EXPECT_EQ(shell_application_name("/tmp/report.pdf"), std::nullopt);
  EXPECT_FALSE(shell_reveal("/tmp/report.pdf"));

  standin::script_shell(true, "Viewer");
  EXPECT_TRUE(shell_open_file("/tmp/report.pdf"));
  EXPECT_TRUE(shell_open_url("HTTP://example.org/x"));
  EXPECT_EQ(shell_application_name("/tmp/a.txt"), "Viewer");
  // Whatever a caller checked before, only web links reach the shell.
  for (const char* url : {"ftp://example.org", "file:///etc/passwd", "javascript:alert(1)", "ms-settings:", ""}) {
    auto r = shell_open_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "only web links are opened");
  }
  EXPECT_TRUE(shell_reveal("/tmp/b.txt"));
  const std::vector<standin::ShellCall> want{
      {"open", "/tmp/report.pdf"},     {"open_url", "https://example.org"}, {"app_name", "/tmp/report.pdf"},
      {"reveal", "/tmp/report.pdf"},   {"open", "/tmp/report.pdf"},         {"open_url", "HTTP://example.org/x"},
      {"app_name", "/tmp/a.txt"},      {"reveal", "/tmp/b.txt"}};
  EXPECT_EQ(standin::shell_calls(), want);
  standin::script_shell(false, std::nullopt);
  standin::clear_shell_calls();
}

}  // namespace
}  // namespace velkrin::platform
