// The stand-in shell starts nothing in tests: it records and answers as
// scripted, and hands only web links on. Outside tests it opens folders with
// the desktop's tools (faked here on PATH).
#include "platform/shell_exec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/standin/shell_exec_record.h"
#include "platform/testing/environment.h"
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

TEST(StandinShell, FoldersAndShownFilesAreRecordedInTestsWithTheirFailures) {
  standin::clear_shell_calls();
  standin::script_shell(false, std::nullopt);
  const auto folder = shell_open_folder("/tmp/Velkrin");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, FolderOpenFailure::Kind::no_app);
  ASSERT_FALSE(shell_show_file("/tmp/Velkrin/a.txt"));
  standin::script_shell(true, std::nullopt);
  EXPECT_TRUE(shell_open_folder("/tmp/Velkrin"));
  EXPECT_TRUE(shell_show_file("/tmp/Velkrin/a b.txt"));
  const std::vector<standin::ShellCall> want{{"open_folder", "/tmp/Velkrin"},
                                             {"reveal", "/tmp/Velkrin/a.txt"},
                                             {"open_folder", "/tmp/Velkrin"},
                                             {"reveal", "/tmp/Velkrin/a b.txt"}};
  EXPECT_EQ(standin::shell_calls(), want);
  standin::script_shell(false, std::nullopt);
  standin::clear_shell_calls();
}

// Outside tests (in a fresh process that never touched the record, without
// VELKRIN_SHELL_RECORD) the desktop's tools run, found on PATH: each fake
// writes its arguments to a file and exits with the code the test gives.
TEST(StandinShellDesktop, FoldersOpenWithXdgOpenAndFilesThroughTheFileManager) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  for (const char* tool : {"xdg-open", "gdbus"}) {
    const auto script = bin / tool;
    testing::write_file(script, std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"") + (dir / tool).string() +
                                    ".args\"\nread code < \"" + (dir / tool).string() + ".code\"\nexit $code\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  const auto set_code = [&](const char* tool, int code) { testing::write_file(dir / (std::string(tool) + ".code"), std::to_string(code)); };
  const auto args_of = [&](const char* tool) {
    std::ifstream in(dir / (std::string(tool) + ".args"));
    std::stringstream all;
    all << in.rdbuf();
    std::filesystem::remove(dir / (std::string(tool) + ".args"));
    return all.str();
  };
  // The child ends with _Exit: it removes its own folder first.
  const auto end = [&](int code) {
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    std::_Exit(code);
  };
  EXPECT_EXIT(
      {
        testing::set_environment_variable("VELKRIN_SHELL_RECORD", std::nullopt);
        testing::set_environment_variable("PATH", bin.string());
        set_code("xdg-open", 0);
        if (!shell_open_folder("/tmp/Velkrin") || args_of("xdg-open") != "/tmp/Velkrin\n") end(10);
        set_code("xdg-open", 3);  // xdg-open: no tool for it
        auto none = shell_open_folder("/tmp/Velkrin");
        if (none || none.error().kind != FolderOpenFailure::Kind::no_app) end(11);
        set_code("xdg-open", 4);
        auto failed = shell_open_folder("/tmp/Velkrin");
        if (failed || failed.error().kind != FolderOpenFailure::Kind::failed) end(12);
        args_of("xdg-open");
        // The file manager answers: the file is shown selected, its path
        // escaped so that it cannot break out of the call's text.
        set_code("gdbus", 0);
        set_code("xdg-open", 0);
        if (!shell_show_file("/tmp/Velk rin/it's.txt")) end(13);
        const auto call = args_of("gdbus");
        if (call.find("org.freedesktop.FileManager1.ShowItems\n['file:///tmp/Velk%20rin/it%27s.txt']\n") ==
            std::string::npos) {
          end(14);
        }
        if (!args_of("xdg-open").empty()) end(15);
        // No file manager on the bus: the folder opens.
        set_code("gdbus", 1);
        if (!shell_show_file("/tmp/Velkrin/a.txt") || args_of("xdg-open") != "/tmp/Velkrin\n") end(16);
        // No tools at all.
        testing::set_environment_variable("PATH", (dir / "none").string());
        auto missing = shell_open_folder("/tmp/Velkrin");
        if (missing || missing.error().kind != FolderOpenFailure::Kind::no_app) end(17);
        end(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velkrin::platform
