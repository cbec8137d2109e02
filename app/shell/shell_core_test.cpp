// The shell's own part, through the fake: the access checks, built-in
// commands, events to listening windows, tray and menu hand-over, shortcuts
// and the event loop.
#include "app/shell/shell_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/testing/child_log_folder.h"
#include "app/testing/fake_app.h"
#include "core/log/log.h"
#include "platform/testing/process_probe.h"
#include "platform/testing/temp_dir.h"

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

// A command's name is the page's bytes: one that is not UTF-8 is answered
// like any other unknown or refused name, with the byte replaced.
TEST(ShellCore, NamesThatAreNotTextAreAnswered) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  const auto unknown = rt->invoke("main", "stop_ed\xE7it");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, PageAnswer::Kind::not_found);
  EXPECT_NE(unknown->json.find("stop_ed\xEF\xBF\xBDit"), std::string::npos) << unknown->json;
  const auto plugin = rt->invoke("main", "plugin:app|\xFF");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->kind, PageAnswer::Kind::refused);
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

// ---- With the system's desktop ------------------------------------------------

// The desktop as the shell sees it: what it was told to show, and keys that
// another program holds.
class FakeDesktop final : public platform::Desktop {
 public:
  struct Balloon {
    std::string tray, title, text;
    std::uint64_t id = 0;
  };
  std::mutex mu;
  std::map<std::string, std::string> tooltips;  // tray id -> tooltip shown
  std::vector<Balloon> balloons;
  std::set<std::string> held_elsewhere;
  std::vector<std::string> hotkeys;
  std::optional<std::vector<std::filesystem::path>> dialog_answer;

  platform::ShellResult<> set_tray(const std::string& id, const std::string& tooltip,
                                   const std::optional<platform::Image>&) override {
    std::lock_guard lock(mu);
    tooltips[id] = tooltip;
    return {};
  }
  platform::ShellResult<> remove_tray(const std::string& id) override {
    std::lock_guard lock(mu);
    tooltips.erase(id);
    return {};
  }
  platform::ShellResult<> show_balloon(const std::string& tray, const std::string& title, const std::string& text,
                                       std::uint64_t id) override {
    std::lock_guard lock(mu);
    balloons.push_back({tray, title, text, id});
    return {};
  }
  platform::ShellResult<> register_hotkey(const platform::Shortcut& s) override {
    std::lock_guard lock(mu);
    if (held_elsewhere.contains(s.accelerator)) {
      return std::unexpected(platform::ShellError{platform::ShellErrorKind::refused, s.accelerator + " is held"});
    }
    hotkeys.push_back(s.accelerator);
    return {};
  }
  platform::ShellResult<> unregister_hotkey(const platform::Shortcut& s) override {
    std::lock_guard lock(mu);
    std::erase(hotkeys, s.accelerator);
    return {};
  }
  void pick_paths(platform::FileDialog,
                  std::function<void(platform::ShellResult<std::optional<std::vector<std::filesystem::path>>>)> done)
      override {
    // As the system's dialog does: on a thread of its own.
    std::thread([answer = dialog_answer, done = std::move(done)] { done(answer); }).join();
  }
  void close_dialogs() override {
    std::lock_guard lock(mu);
    ++dialogs_closed;
  }
  int dialogs_closed = 0;
};

class DesktopCore final : public shell::ShellCore {
 public:
  using ShellCore::ShellCore;

 protected:
  bool deliver_to_pages(const std::string&, std::string_view, const std::string&) override { return false; }
};

struct DesktopFixture {
  std::vector<std::string> seen;  // main thread only
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<DesktopCore> core;
  platform::DesktopCallbacks callbacks;

  explicit DesktopFixture(std::set<std::string> held = {}) {
    desktop->held_elsewhere = std::move(held);
    platform::ShellSetup setup;
    setup.plugins.emplace_back(platform::GlobalShortcutPlugin{
        {{"Ctrl+Shift+V"}, {"Ctrl+Alt+P"}},
        [this](const platform::AppHandle&, const platform::Shortcut& s, platform::ShortcutState) {
          seen.push_back("key " + s.accelerator);
        }});
    setup.on_quit_request = [this](const platform::AppHandle& app) {
      seen.push_back("quit requested");
      (void)app.runtime().exit(0);
    };
    platform::ShellConfig config;
    config.windows.push_back(testing::window_config("main"));
    config.windows.back().visible = false;
    core = std::make_shared<DesktopCore>(std::move(setup), std::move(config));
    callbacks = core->desktop_callbacks();
    core->attach_desktop(desktop);
    core->start();
  }
};

TEST(ShellCoreDesktop, TrayAndMenuAreShownThereAndWhatTheUserDoesComesBack) {
  // A key another program holds is skipped, never fatal; the others work.
  DesktopFixture f({"Ctrl+Shift+V"});
  EXPECT_EQ(f.desktop->hotkeys, std::vector<std::string>{"Ctrl+Alt+P"});
  EXPECT_EQ(f.core->registered_shortcuts(), std::vector<platform::Shortcut>{{"Ctrl+Alt+P"}});

  platform::Menu menu;
  menu.entries = {{"status", "Not connected", false, std::nullopt, false}, {"quit", "Quit", true, std::nullopt, false}};
  ASSERT_TRUE(f.core->create_menu("tray", menu));
  platform::TrayConfig tray;
  tray.id = "velkrin";
  tray.tooltip = "Velkrin";
  tray.menu_id = "tray";
  tray.on_menu = [&](const platform::AppHandle&, const std::string& id) { f.seen.push_back("menu " + id); };
  tray.on_icon_event = [&](const platform::AppHandle&, const platform::TrayIconEvent& e) {
    f.seen.push_back(e.button == platform::MouseButton::left ? "left" : "right");
  };
  ASSERT_TRUE(f.core->create_tray(tray));
  EXPECT_EQ(f.desktop->tooltips["velkrin"], "Velkrin");
  ASSERT_TRUE(f.core->set_tray_tooltip("velkrin", "Velkrin \u00B7 iPhone"));
  EXPECT_EQ(f.desktop->tooltips["velkrin"], "Velkrin \u00B7 iPhone");

  // A right click opens the menu as the model holds it at that moment.
  ASSERT_TRUE(f.core->set_menu_text("tray", "status", "Connected to iPhone"));
  const auto opened = f.callbacks.tray_menu("velkrin");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->entries[0].text, "Connected to iPhone");
  EXPECT_FALSE(opened->entries[0].enabled);
  EXPECT_FALSE(f.callbacks.tray_menu("other"));

  f.callbacks.tray_event("velkrin", {platform::TrayIconEvent::Kind::click, platform::MouseButton::left,
                                     platform::ButtonState::up});
  f.callbacks.menu_chosen("velkrin", "quit");
  f.callbacks.shortcut_pressed({"Ctrl+Alt+P"});
  EXPECT_TRUE(f.seen.empty()) << "handlers run on the main thread, not the desktop's";
  (void)f.core->run_until_idle();
  EXPECT_EQ(f.seen, (std::vector<std::string>{"left", "menu quit", "key Ctrl+Alt+P"}));

  ASSERT_TRUE(f.core->unregister_shortcut({"Ctrl+Alt+P"}));
  EXPECT_TRUE(f.desktop->hotkeys.empty());
  f.core->remove_desktop_icons();
  EXPECT_TRUE(f.desktop->tooltips.empty());
}

TEST(ShellCoreDesktop, NotificationsAreBalloonsWhoseClickRunsTheirAction) {
  DesktopFixture f;
  platform::Notification toast;
  toast.title = "File received";
  EXPECT_FALSE(f.core->show_notification(toast)) << "balloons come from the tray icon";
  platform::TrayConfig tray;
  tray.id = "velkrin";
  ASSERT_TRUE(f.core->create_tray(tray));

  ASSERT_TRUE(f.core->register_action_types({{"velkrin.capture", {{"reveal", "Show in folder"}}}}));
  std::vector<platform::NotificationAction> actions;
  f.core->on_notification_action([&](const platform::NotificationAction& a) { actions.push_back(a); });

  platform::Notification capture;
  capture.title = "Photo saved";
  capture.body = "It is in Pictures";
  capture.action_type = "velkrin.capture";
  capture.data = R"({"velkrin_capture_path":"C:\\p.jpg"})";
  ASSERT_TRUE(f.core->show_notification(capture));
  ASSERT_TRUE(f.core->show_notification(toast));
  ASSERT_EQ(f.desktop->balloons.size(), 2u);
  EXPECT_EQ(f.desktop->balloons[0].title, "Photo saved");
  EXPECT_EQ(f.desktop->balloons[0].text, "It is in Pictures");
  EXPECT_NE(f.desktop->balloons[0].id, f.desktop->balloons[1].id);

  // The balloon has no buttons: its click is the action type's one action.
  f.callbacks.balloon_clicked(f.desktop->balloons[0].id);
  f.callbacks.balloon_clicked(999);  // none such: nothing
  (void)f.core->run_until_idle();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].action_id, "reveal");
  EXPECT_EQ(actions[0].action_type, "velkrin.capture");
  EXPECT_EQ(actions[0].data, capture.data);
  EXPECT_FALSE(f.core->window_model("main")->visible);

  // A plain one brings the main window forward.
  f.callbacks.balloon_clicked(f.desktop->balloons[1].id);
  (void)f.core->run_until_idle();
  EXPECT_EQ(actions.size(), 1u);
  EXPECT_TRUE(f.core->window_model("main")->visible);
  EXPECT_TRUE(f.core->window_model("main")->focused);
}

TEST(ShellCoreDesktop, ABalloonClickTheDesktopCannotTieToABalloonOpensTheMainWindow) {
  DesktopFixture f;
  platform::TrayConfig tray;
  tray.id = "velkrin";
  ASSERT_TRUE(f.core->create_tray(tray));
  f.callbacks.balloon_clicked(0);
  (void)f.core->run_until_idle();
  EXPECT_TRUE(f.core->window_model("main")->visible);
  EXPECT_TRUE(f.core->window_model("main")->focused);
}

TEST(ShellCoreDesktop, DialogAnswersReachTheCallerOnTheMainThread) {
  DesktopFixture f;
  f.desktop->dialog_answer = std::vector<std::filesystem::path>{"a.txt", "b.txt"};
  std::optional<std::thread::id> answered_on;
  std::optional<std::vector<std::filesystem::path>> got;
  f.core->pick_paths({}, [&](auto r) {
    answered_on = std::this_thread::get_id();
    if (r && *r) got = **r;
  });
  EXPECT_FALSE(answered_on);
  (void)f.core->run_until_idle();
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  EXPECT_EQ(got, (std::vector<std::filesystem::path>{"a.txt", "b.txt"}));
}

TEST(ShellCoreDesktop, EndOfSessionRunsTheProgramsQuitAndWaitsForItsExit) {
  DesktopFixture f;
  std::promise<std::expected<int, std::string>> ended;
  std::thread loop([&] { ended.set_value(f.core->run_loop()); });
  // Returns once the quit has asked for the exit (the bound is for failure).
  f.callbacks.end_requested(std::chrono::seconds(60));
  auto code = ended.get_future();
  ASSERT_EQ(code.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  loop.join();
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(f.seen, std::vector<std::string>{"quit requested"});
}

TEST(ShellCoreDesktop, AnOutsideCloseRunsTheProgramsQuit) {
  DesktopFixture f;
  f.callbacks.close_requested();  // returns at once
  EXPECT_EQ(f.core->run_loop(), 0);
  EXPECT_EQ(f.seen, std::vector<std::string>{"quit requested"});
}

// The desktop waits for the quit on its own thread; were the shell held
// across that wait, its last hold could end there, and the desktop with it
// on its own thread.
TEST(ShellCoreDesktop, TheSessionEndsWaitHoldsNoShell) {
  std::atomic<bool> quit_asked{false};
  platform::ShellSetup setup;
  setup.on_quit_request = [&](const platform::AppHandle&) { quit_asked = true; };  // the quit takes its time
  auto core = std::make_shared<DesktopCore>(std::move(setup), platform::ShellConfig{});
  const auto callbacks = core->desktop_callbacks();
  core->attach_desktop(std::make_shared<FakeDesktop>());
  core->start();
  std::thread session_end([&] { callbacks.end_requested(std::chrono::seconds(60)); });
  while (!quit_asked) {
    (void)core->run_until_idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The thread lets go right after asking (the bound is for failure).
  for (int i = 0; i < 1000 && core.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(core.use_count(), 1);
  const std::weak_ptr<DesktopCore> weak = core;
  core.reset();
  EXPECT_TRUE(weak.expired()) << "the waiting thread still holds the shell";
  session_end.join();  // the shell's end ends the wait
}

TEST(ShellCoreDesktop, ATaskSpawnedAfterTheEndIsLetGoNotKept) {
  DesktopFixture f;
  ASSERT_TRUE(f.core->exit(0));
  EXPECT_EQ(f.core->run_loop(), 0);
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  f.core->spawn([held, &ran] { ran = true; });
  EXPECT_EQ(held.use_count(), 1) << "the refused task still holds what it took";
  EXPECT_FALSE(ran);
}

TEST(ShellCoreDesktop, AtTheEndOpenDialogsCloseAndALateAnswerStillComes) {
  DesktopFixture f;
  ASSERT_TRUE(f.core->exit(0));
  EXPECT_EQ(f.core->run_loop(), 0);
  EXPECT_GE(f.desktop->dialogs_closed, 1);
  // No loop to answer on: the answer comes all the same, as a failure, so
  // that a task waiting for it ends.
  std::optional<platform::ShellErrorKind> answer;
  f.core->pick_paths({}, [&](auto r) { answer = r ? platform::ShellErrorKind::failed : r.error().kind; });
  EXPECT_EQ(answer, platform::ShellErrorKind::closed);
}

// The process ends without its clean-up when a task will not end; the
// warning that says so is in the log, not lost with the writer's queue.
TEST(ShellCoreDeathTest, TheWarningBeforeTheForcedEndReachesTheLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ChildLogFolder logs;
  EXPECT_EXIT(
      {
        auto guard = log::init(logs.path(), log::Level::info);
        if (!guard) std::_Exit(90);
        auto core = std::make_shared<DesktopCore>(platform::ShellSetup{}, platform::ShellConfig{});
        core->start();
        auto running = std::make_shared<std::promise<void>>();
        auto started = running->get_future();
        core->spawn([running] {
          running->set_value();
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        });
        // A task not yet started is dropped at the end and holds nothing up.
        if (started.wait_for(std::chrono::minutes(2)) != std::future_status::ready) std::_Exit(92);
        // The loop's end waits 10 s for the task, then ends the process: by
        // then the writer has a long queue to take before the warning.
        (void)logs.keep_writer_behind(20000, std::chrono::milliseconds(8500));
        (void)core->exit(7);
        (void)core->run_loop();
        std::_Exit(91);
      },
      ::testing::ExitedWithCode(7), "");
  const std::string text = logs.todays_text();
  EXPECT_NE(text.find("a background task was still running at the end"), std::string::npos) << text;
}

// A task still running when the loop ends would otherwise meet the
// process's exit (static objects, libraries' exit handlers) half-way.
TEST(ShellCoreDesktop, TheLoopEndsOnlyAfterTheRunningBackgroundTasks) {
  DesktopFixture f;
  std::promise<void> started;
  std::atomic<bool> finished{false};
  f.core->spawn([&] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
  });
  started.get_future().wait();
  ASSERT_TRUE(f.core->exit(0));
  EXPECT_EQ(f.core->run_loop(), 0);
  EXPECT_TRUE(finished);
}

// A worker's own end (what is freed as its thread ends, as OpenSSL frees
// its per-thread state) is over when the loop ends too: after that the
// process's exit handlers run, and OpenSSL's would leave a late worker's
// state to leak.
TEST(ShellCoreDesktop, TheLoopEndsOnlyAfterTheWorkersThemselvesHaveEnded) {
  static std::atomic<bool> ended{false};
  DesktopFixture f;
  std::promise<void> ran;
  f.core->spawn([&] {
    platform::testing::on_thread_end([] {
      // Wide enough that a loop end which does not wait for it comes first.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ended = true;
    });
    ran.set_value();
  });
  ran.get_future().wait();
  ASSERT_TRUE(f.core->exit(0));
  EXPECT_EQ(f.core->run_loop(), 0);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace velkrin::app
