/*
 * Starts the program on a fake shell, with its settings kept away from the user's own.
 * start_fake_app() first points the process at a private home, then hands run() the arguments, the
 * shell and quiet start-up settings, and gives back the runtime the shell made. The home comes
 * first so that the program finds the temporary folders when it looks for its own.
 */
#include "app/testing/fake_app.h"

#include <sstream>

#include "app/entry/run.h"
#include "platform/path_text.h"
#include "platform/testing/environment.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app::testing {

const std::filesystem::path& private_home() {
  // A static initialiser runs once even with several threads calling, so later starts share this
  // home.
  static const std::filesystem::path home = [] {
    // Kept until the process ends: hosts started by tests may still use it.
    static platform::testing::TempDir dir("velkrin-app-home");
    namespace pt = platform::testing;
    const auto set = [](std::string_view name, const std::filesystem::path& p) {
      pt::set_environment_variable(name, platform::path_utf8(p));
    };
    set("HOME", dir.path());
    set("XDG_CONFIG_HOME", dir / "config");
    set("XDG_DATA_HOME", dir / "data");
    for (const auto& [name, folder] : {std::pair{"XDG_DOWNLOAD_DIR", "Downloads"}, {"XDG_PICTURES_DIR", "Pictures"},
                                       {"XDG_DOCUMENTS_DIR", "Documents"}}) {
      set(name, dir / folder);
    }
    return dir.path();
  }();
  return home;
}

StartupEnvironment test_environment() {
  StartupEnvironment env;
  env.log_filter = "off";
  // Port 0 lets the system pick a free one, so test processes running side by side do not collide.
  env.loopback_session_port = 0;
  env.start_host = false;
  env.clipboard_tasks = false;
  env.watch_worker = false;
  return env;
}

std::shared_ptr<FakeRuntime> start_fake_app(FakeShell& shell, std::vector<std::string> args,
                                            StartupEnvironment environment) {
  (void)private_home();
  std::ostringstream err;
  RunInputs in{std::move(args), std::nullopt, "/", &shell, standing_switch_bodies(""),
               [] { return build_application_context(AssetTable::embedded()); }, &err, std::move(environment)};
  // The HTTPS server on any free port too.
  in.velkrin_port = "0";
  run(std::move(in));
  // Null while the shell has made no runtime, as after fail_build() on a first start.
  return shell.runtime();
}

}  // namespace velkrin::app::testing
