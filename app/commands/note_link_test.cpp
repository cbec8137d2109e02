// The links of a note's preview go to the system's shell (the Linux
// stand-in records what it was asked), web links only.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/testing/fake_app.h"
#include "platform/standin/shell_exec_record.h"

namespace velkrin::app {
namespace {

TEST(NoteLinks, OnlyWebLinksReachTheShell) {
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  platform::standin::script_shell(true, std::nullopt);
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.com/a?b=1", true}, {"HTTP://example.com", true},          {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},       {"mailto:someone@example.com", false},  // the shell opens web links only
  };
  for (const auto& c : cases) {
    platform::standin::clear_shell_calls();
    auto box = rt->call("main", "open_note_link", nlohmann::json{{"url", c.url}}.dump());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!box->peek() && std::chrono::steady_clock::now() < until) {
      rt->drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto answer = box->peek();
    ASSERT_TRUE(answer) << c.url;
    EXPECT_EQ(answer->kind == shell::PageAnswer::Kind::resolved, c.opened) << c.url << " " << answer->json;
    const auto calls = platform::standin::shell_calls();
    if (c.opened) {
      EXPECT_EQ(calls, (std::vector<platform::standin::ShellCall>{{"open_url", c.url}}));
    } else {
      EXPECT_TRUE(calls.empty()) << c.url;
    }
  }
  platform::standin::script_shell(false, std::nullopt);
}

}  // namespace
}  // namespace velkrin::app
