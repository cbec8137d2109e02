// The shell's own part, through the fake: the access checks, built-in
// commands, events to listening windows, tray and menu hand-over, shortcuts
// and the event loop.
#include "app/shell/shell_core.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/testing/fake_app.h"

namespace velkrin::app {
namespace {

using shell::PageAnswer;
using testing::FakeShell;
using testing::start_fake_app;

TEST(ShellCore, BuiltInCommandsFollowTheAccessTable) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  for (const char* label : {"mirror-7", "laser", "other"}) ASSERT_TRUE(rt->create_window(testing::window_config(label)));
  const std::tuple<const char*, const char*, PageAnswer::Kind> cases[] = {
      {"main", "plugin:event|listen", PageAnswer::Kind::resolved},
      {"mirror-7", "plugin:event|listen", PageAnswer::Kind::resolved},
      {"laser", "plugin:event|listen", PageAnswer::Kind::resolved},
      {"other", "plugin:event|listen", PageAnswer::Kind::refused},
      {"other", "about", PageAnswer::Kind::refused},  // nor the program's commands
      {"gone", "plugin:event|listen", PageAnswer::Kind::refused},
      {"main", "plugin:window|hide", PageAnswer::Kind::refused},
      {"main", "plugin:window|close", PageAnswer::Kind::refused},
      {"main", "plugin:notification|notify", PageAnswer::Kind::refused},
      {"main", "plugin:dialog|open", PageAnswer::Kind::refused},
      {"main", "plugin:autostart|enable", PageAnswer::Kind::refused},
  };
  for (const auto& [label, command, kind] : cases) {
    const auto a = rt->invoke(label, command, R"({"event":"velkrin://event"})");
    ASSERT_TRUE(a) << label << " " << command;
    EXPECT_EQ(a->kind, kind) << label << " " << command;
  }
  EXPECT_TRUE(rt->window_model("mirror-7")->listening.contains("velkrin://event"));
  EXPECT_FALSE(rt->window_model("other")->listening.contains("velkrin://event"));
  EXPECT_TRUE(rt->window_model("main")->visible == false);  // hide was refused, not done

  EXPECT_EQ(rt->invoke("main", "plugin:app|version")->json, "\"1.0.0\"");
  EXPECT_EQ(rt->invoke("main", "plugin:event|listen", "{}")->kind, PageAnswer::Kind::rejected);
  EXPECT_EQ(rt->invoke("main", "plugin:event|listen", "[1")->kind, PageAnswer::Kind::rejected);
  EXPECT_EQ(rt->invoke("main", "plugin:event|unlisten", R"({"event":"velkrin://event"})")->kind,
            PageAnswer::Kind::resolved);
  EXPECT_FALSE(rt->window_model("main")->listening.contains("velkrin://event"));
}

TEST(ShellCore, TrayMenuAndShortcutsReachTheirHandlersOnTheMainThread) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  std::vector<std::string> seen;
  platform::Menu menu;
  for (const char* id : {"open", "quit"}) {
    platform::MenuEntry e;
    e.id = id;
    e.text = id;
    menu.entries.push_back(e);
  }
  ASSERT_TRUE(rt->create_menu("tray", menu));
  platform::TrayConfig tray;
  tray.id = "velkrin";
  tray.tooltip = "Velkrin";
  tray.menu_id = "tray";
  tray.on_menu = [&](const platform::AppHandle&, const std::string& id) { seen.push_back(id); };
  tray.on_icon_event = [&](const platform::AppHandle&, const platform::TrayIconEvent& e) {
    seen.push_back(e.button == platform::MouseButton::left ? "left" : "right");
  };
  ASSERT_TRUE(rt->create_tray(tray));
  rt->choose_menu("velkrin", "quit");
  rt->click_tray("velkrin", platform::MouseButton::right);
  rt->choose_menu("no-such-tray", "quit");
  EXPECT_EQ(seen, (std::vector<std::string>{"quit", "right"}));

  ASSERT_TRUE(rt->set_menu_text("tray", "open", "Öffnen"));
  EXPECT_EQ(rt->menu_model("tray")->entries[0].text, "Öffnen");
  EXPECT_FALSE(rt->set_menu_text("tray", "nope", "x"));
  ASSERT_TRUE(rt->set_tray_tooltip("velkrin", "Velkrin – connected"));
  EXPECT_EQ(rt->tray_model("velkrin")->config.tooltip, "Velkrin – connected");
  tray.id = "x";
  tray.menu_id = "missing";
  EXPECT_FALSE(rt->create_tray(tray));
  tray.menu_id.reset();
  rt->fail_tray(true);
  EXPECT_FALSE(rt->create_tray(tray));

  // The clipboard shortcut was registered when the app was built; a second
  // registration of it fails; unknown shortcuts never reach the handler.
  EXPECT_FALSE(rt->register_shortcut({"Ctrl+Shift+V"}));
  ASSERT_TRUE(rt->register_shortcut({"Ctrl+Alt+P"}));
  ASSERT_TRUE(rt->unregister_shortcut({"Ctrl+Alt+P"}));
  EXPECT_EQ(rt->registered_shortcuts(), std::vector<platform::Shortcut>{{"Ctrl+Shift+V"}});
}

TEST(ShellCore, PostedClosuresRunInOrderOnTheLoopAndSpawnedTasksOffIt) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt->post([&order, i] { order.push_back(i); }));
  EXPECT_TRUE(order.empty());
  rt->drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  std::promise<std::thread::id> ran;
  rt->spawn([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

TEST(ShellCore, PluginsThisShellLacksFailAndSayWhy) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  // The fake models them; its base, which the loopback shell uses, refuses.
  shell::ShellCore& base = *rt;
  platform::Notification toast;
  toast.title = "t";
  EXPECT_EQ(base.ShellCore::show_notification(toast).error().kind, platform::ShellErrorKind::unsupported);
  EXPECT_EQ(base.ShellCore::autostart_enabled().error().kind, platform::ShellErrorKind::unsupported);
  std::optional<platform::ShellErrorKind> dialog;
  base.ShellCore::pick_paths({}, [&](auto r) { dialog = r ? platform::ShellErrorKind::failed : r.error().kind; });
  rt->drain();
  EXPECT_EQ(dialog, platform::ShellErrorKind::unsupported);
  EXPECT_EQ(base.current_monitor("main").value(), std::nullopt);  // a page's monitor cannot be told
}

}  // namespace
}  // namespace velkrin::app
