/*
 * Drives run from end to end with a fake shell in place of the real one. Entry holds the inputs
 * with working defaults; a test changes those it cares about, calls the Entry like a function,
 * then examines the shell and the error text. With the fake, run returns kStillRunning instead of
 * blocking in the event loop, so a test can look at windows and state afterwards and end the loop
 * itself.
 */
#include "app/entry/run.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/state/app_state.h"
#include "app/state/media_channels.h"
#include "app/state/stream_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/fake_shell.h"

namespace velkrin::app {
namespace {

using testing::FakeShell;

// By default no port is set, the context is the one built from the embedded table, and the
// switches accept no camera module because their digest is empty.
struct Entry {
  FakeShell shell;
  std::ostringstream err;
  std::optional<std::string> port;
  std::function<std::expected<ApplicationContext, std::string>()> context = [] {
    return build_application_context(AssetTable::embedded());
  };
  SwitchBodies switches = standing_switch_bodies("");

  int operator()(std::vector<std::string> args) {
    (void)testing::private_home();
    // RunInputs is filled by position, so this order must follow the struct's fields. The shell
    // and the error stream are handed over as pointers to this Entry's own members.
    return run(RunInputs{std::move(args), port, "/work", &shell, switches, context, &err, testing::test_environment()});
  }
};

TEST(Run, ConfiguresTheShellInOrderAndStartsWithTheMainWindowHidden) {
  Entry r;
  // The spaces and the "+" are dropped on the way, so AppState must hold 8443 below.
  r.port = " +8443 ";
  EXPECT_EQ(r({"velkrin", "--minimized"}), FakeShell::kStillRunning);
  EXPECT_EQ(r.err.str(), "");

  const auto& setup = *r.shell.last_setup();
  // The indices that follow pin the order in which run adds the plugins, not just their presence.
  ASSERT_EQ(setup.plugins.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<platform::SingleInstancePlugin>(setup.plugins[0]));
  EXPECT_TRUE(std::holds_alternative<platform::NotificationPlugin>(setup.plugins[1]));
  EXPECT_TRUE(std::holds_alternative<platform::DialogPlugin>(setup.plugins[2]));
  EXPECT_TRUE(std::holds_alternative<platform::ClipboardPlugin>(setup.plugins[3]));
  EXPECT_EQ(std::get<platform::AutostartPlugin>(setup.plugins[4]).launch_args, std::vector<std::string>{"--minimized"});
  EXPECT_EQ(std::get<platform::GlobalShortcutPlugin>(setup.plugins[5]).shortcuts,
            std::vector<platform::Shortcut>{{"Ctrl+Shift+V"}});
  EXPECT_EQ(setup.args, (std::vector<std::string>{"velkrin", "--minimized"}));
  EXPECT_EQ(setup.working_folder, "/work");

  const auto handle = r.shell.runtime()->handle();
  ASSERT_TRUE(handle.state<AppState>());
  EXPECT_EQ(handle.state<AppState>()->app_settings.get().https_port, 8443);
  EXPECT_TRUE(handle.state<MediaChannels>());
  EXPECT_TRUE(handle.state<StreamState>());
  EXPECT_EQ(r.shell.runtime()->registered_shortcuts(), std::vector<platform::Shortcut>{{"Ctrl+Shift+V"}});

  EXPECT_EQ(handle.runtime().window_labels(), std::vector<std::string>{"main"});
  const auto main = r.shell.runtime()->window_model("main");
  // The window exists from the start; "--minimized" only keeps it from being shown.
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->inner, (platform::Size{960, 640}));
  EXPECT_EQ(main->config.min_size, (platform::Size{720, 520}));
}

TEST(Run, WithoutMinimizedSetUpShowsTheMainWindow) {
  Entry r;
  EXPECT_EQ(r({"velkrin", "a.txt"}), FakeShell::kStillRunning);
  const auto main = r.shell.runtime()->window_model("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  // No port was given to this Entry, so the state holds the default.
  EXPECT_EQ(r.shell.runtime()->handle().state<AppState>()->app_settings.get().https_port, 41772);
}

TEST(Run, TheConfigurationIsBuiltOnAThreadOfItsOwn) {
  Entry r;
  std::thread::id built_on;
  r.context = [&] {
    built_on = std::this_thread::get_id();
    return build_application_context(AssetTable::embedded());
  };
  r({"velkrin", "--minimized"});
  // A default-constructed id would mean the function never ran; without this check the next one
  // would pass in that case too.
  EXPECT_NE(built_on, std::thread::id());
  EXPECT_NE(built_on, std::this_thread::get_id());
}

// The three blocks fail one stage later each time: the context, the shell's build, the set-up. The
// first must stop before the shell receives a setup, and the last comes back as the error of the
// event loop.
TEST(Run, FailuresEndWith101AndSayWhy) {
  {
    Entry r;
    r.context = [] { return std::unexpected<std::string>("invalid version x"); };
    EXPECT_EQ(r({"velkrin"}), 101);
    EXPECT_NE(r.err.str().find("invalid version x"), std::string::npos) << r.err.str();
    EXPECT_FALSE(r.shell.last_setup());  // nothing was built
  }
  {
    Entry r;
    r.shell.fail_build("no display");
    EXPECT_EQ(r({"velkrin"}), 101);
    EXPECT_EQ(r.err.str(), "error while running Velkrin: no display\n");
  }
  {
    Entry r;
    r.shell.fail_setup("tray icon failed");
    EXPECT_EQ(r({"velkrin"}), 101);
    EXPECT_EQ(r.err.str(), "Failed to setup app: tray icon failed\n");
  }
}

TEST(Run, ALaterStartHandsOverAndEnds) {
  Entry r;
  r.shell.running_copy_exists(true);
  // The start counts as a success although no event loop ran here: the arguments went to the other
  // copy, and this process has no runtime of its own.
  EXPECT_EQ(r({"velkrin", "b.txt"}), 0);
  EXPECT_EQ(r.shell.handed_over(), (std::vector<std::vector<std::string>>{{"velkrin", "b.txt"}}));
  EXPECT_FALSE(r.shell.runtime());
}

TEST(Run, SwitchModeBuildsNothing) {
  Entry r;
  r.switches.program_path = [] { return std::filesystem::path("/opt/velkrin/velkrin"); };
  // Never the system's firewall from a test.
  r.switches.add_firewall_rules = [] { return 2; };
  // Uninstall runs before the firewall switch whatever the order of the arguments. As the first
  // non-zero status wins, a result of 2 also shows that the uninstall gave 0.
  EXPECT_EQ(r({"velkrin", "--firewall-add", "--vcam-uninstall"}), 2);
  EXPECT_FALSE(r.shell.last_setup());
  EXPECT_EQ(r.err.str(), "");
}

TEST(Run, TheLoopEndsWithTheExitRequestsCode) {
  Entry r;
  EXPECT_EQ(r({"velkrin", "--minimized"}), FakeShell::kStillRunning);
  auto handle = r.shell.runtime()->handle();
  // The exit call only reports that the request was accepted; the code itself comes out of drain,
  // after which the loop takes no more work.
  EXPECT_TRUE(handle.runtime().exit(7));
  EXPECT_EQ(r.shell.runtime()->drain(), (std::optional<std::expected<int, std::string>>(7)));
  EXPECT_FALSE(handle.runtime().post([] {}));  // the loop is gone
  EXPECT_FALSE(handle.runtime().exit(0));
}

}  // namespace
}  // namespace velkrin::app
