// The program velkrin: the entry point gathers what the process was given
// and hands it to run.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/config/application_context.h"
#include "app/entry/run.h"
#include "app/shell/loopback_shell.h"
#include "app/vcam/camera_registration.h"
#include "platform/desktop_shell.h"
#include "platform/path_text.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace velkrin::app;
  const auto& env = velkrin::platform::environment_variable;
  auto args = velkrin::platform::program_arguments(argc, argv);
  // The Windows program is graphical: its printed lines (the window's
  // address, errors) reach a console only when asked for.
  velkrin::platform::attach_console(std::find(args.begin(), args.end(), "--console") != args.end());
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  shell::LoopbackShell loopback;
  return run(RunInputs{
      .args = std::move(args),
      .velkrin_port = env("VELKRIN_PORT"),
      .working_folder = ec ? std::string() : velkrin::platform::path_utf8(cwd),
      .shell = &loopback,
      .switches = standing_switch_bodies(shipped_module_digest()),
      .build_context = [] { return build_application_context(AssetTable::embedded()); },
      .err = &std::cerr,
      .environment =
          StartupEnvironment{
              .computer_name = env("COMPUTERNAME"),
              .user_profile = env("USERPROFILE"),
              .home = env("HOME"),
              .dev_token = env("VELKRIN_DEV_TOKEN"),
              .log_filter = env("VELKRIN_LOG"),
              .loopback_session_port = loopback_port_from(env("VELKRIN_TEST_LOOPBACK")),
          },
  });
}
