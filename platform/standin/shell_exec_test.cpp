// The stand-in shell starts nothing: it records and answers as scripted, and
// hands only web links on.
#include "platform/shell_exec.h"

#include <gtest/gtest.h>

#include "platform/standin/shell_exec_record.h"
#include "platform/testing/temp_dir.h"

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
  // Mail links go only through their own call, and web links never through it.
  EXPECT_TRUE(shell_open_mail_link("mailto:a@example.org"));
  for (const char* url : {"https://example.org", "mailto:", "mailto:a@b.c\r\n", "xmailto:a@b.c"}) {
    auto r = shell_open_mail_link(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "only mail links are opened");
  }
  EXPECT_FALSE(shell_open_url("mailto:a@example.org"));
  EXPECT_TRUE(shell_reveal("/tmp/b.txt"));
  const std::vector<standin::ShellCall> want{
      {"open", "/tmp/report.pdf"},   {"open_url", "https://example.org"},   {"app_name", "/tmp/report.pdf"},
      {"reveal", "/tmp/report.pdf"}, {"open", "/tmp/report.pdf"},           {"open_url", "HTTP://example.org/x"},
      {"app_name", "/tmp/a.txt"},    {"open_mail", "mailto:a@example.org"}, {"reveal", "/tmp/b.txt"}};
  EXPECT_EQ(standin::shell_calls(), want);
  standin::script_shell(false, std::nullopt);
  standin::clear_shell_calls();
}

TEST(StandinShell, OpenForEditAnswersAsScriptedAndMarksFilesPrivate) {
  standin::clear_shell_calls();
  using Kind = standin::EditOpenScript::Kind;
  struct Case {
    standin::EditOpenScript script;
    std::expected<std::optional<std::string>, EditOpenFailure> answer;
  };
  const Case cases[] = {
      {{}, std::unexpected(EditOpenFailure{})},  // before any script: no application
      {{Kind::opened, "Editor"}, std::optional<std::string>("Editor")},
      {{Kind::opened, ""}, std::optional<std::string>()},
      {{Kind::no_app, ""}, std::unexpected(EditOpenFailure{})},
      {{Kind::failed, "access denied"}, std::unexpected(EditOpenFailure{"access denied"})},
  };
  for (const auto& c : cases) {
    standin::script_edit_open(c.script);
    EXPECT_EQ(shell_open_for_edit("/tmp/a.docx"), c.answer) << c.script.text;
  }

  testing::TempDir dir;
  const auto file = dir / "from-phone.sh";
  testing::write_file(file, "#!/bin/sh\n");
  std::filesystem::permissions(file, std::filesystem::perms::all);
  shell_mark_from_outside(file);
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto calls = standin::shell_calls();
  ASSERT_EQ(calls.size(), std::size(cases) + 1);
  EXPECT_EQ(calls.front(), (standin::ShellCall{"open_for_edit", "/tmp/a.docx"}));
  EXPECT_EQ(calls.back(), (standin::ShellCall{"mark", file.string()}));
  standin::script_edit_open({});
  standin::clear_shell_calls();
}

}  // namespace
}  // namespace velkrin::platform
