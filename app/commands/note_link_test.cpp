// The links of a note's preview go to the system's shell (the Linux
// stand-in records what it was asked): web links to the browser, mail links
// to the mail program, nothing else.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/testing/fake_app.h"
#include "platform/standin/shell_exec_record.h"

namespace velkrin::app {
namespace {

TEST(NoteLinks, OnlyWebAndMailLinksReachTheShell) {
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  platform::standin::script_shell(true, std::nullopt);
  struct Case {
    std::string url;
    const char* shell_op;  // null: refused, the shell never asked
  };
  const Case cases[] = {
      {"https://example.com/a?b=1", "open_url"},
      {"HTTP://example.com", "open_url"},
      {"mailto:someone@example.com", "open_mail"},
      {"MailTo:a@b.c?subject=Hi%20there", "open_mail"},
      {"mailto:", nullptr},
      {"mailto:a@b.c\n--flag", nullptr},
      {"mailto:a@b.c extra", nullptr},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"ms-settings:", nullptr},
  };
  for (const auto& c : cases) {
    platform::standin::clear_shell_calls();
    const auto answer = rt->invoke_waiting("main", "open_note_link", nlohmann::json{{"url", c.url}}.dump());
    ASSERT_TRUE(answer) << c.url;
    EXPECT_EQ(answer->kind == shell::PageAnswer::Kind::resolved, c.shell_op != nullptr) << c.url << " " << answer->json;
    const auto calls = platform::standin::shell_calls();
    if (c.shell_op) {
      EXPECT_EQ(calls, (std::vector<platform::standin::ShellCall>{{c.shell_op, c.url}}));
    } else {
      EXPECT_TRUE(calls.empty()) << c.url;
    }
  }
  // The shell is the process's: later tests get it as it was.
  platform::standin::unscript_shell();
}

}  // namespace
}  // namespace velkrin::app
