/*
 * Collects the arguments, working folder and environment of the process into one RunInputs, so
 * that run gets them as plain values and a test can supply its own. The application context is
 * passed as a function instead, because run builds it later, on a separate thread.
 */
#include "app/entry/program_inputs.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "app/config/application_context.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace velkrin::app {

RunInputs program_inputs(int argc, char** argv, shell::LoopbackShell& loopback, std::string_view module_digest) {
  const auto& env = platform::environment_variable;
  std::error_code ec;
  // With an error code this call reports failure instead of throwing; the working folder is then
  // passed on as an empty string.
  const auto cwd = std::filesystem::current_path(ec);
  return RunInputs{
      .args = platform::program_arguments(argc, argv),
      .velkrin_port = env("VELKRIN_PORT"),
      .working_folder = ec ? std::string() : platform::path_utf8(cwd),
      .shell = &loopback,
      .switches = standing_switch_bodies(module_digest),
      .build_context = [] { return build_application_context(AssetTable::embedded()); },
      .err = &std::cerr,
      .environment =
          StartupEnvironment{
              .computer_name = platform::computer_name(),
              .user_profile = env("USERPROFILE"),
              .home = env("HOME"),
              .dev_token = env("VELKRIN_DEV_TOKEN"),
              .log_filter = env("VELKRIN_LOG"),
              .loopback_session_port = loopback_port_from(env("VELKRIN_TEST_LOOPBACK")),
          },
  };
}

}  // namespace velkrin::app
