#pragma once
// The whole life of the program. Switch mode: the maintenance switches run
// and the process exits with their status, nothing else happens. Normal
// mode: the window shell is configured and built, then the main thread runs
// its event loop until an exit is asked for.
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/config/application_context.h"
#include "app/entry/switches.h"
#include "app/setup/startup_environment.h"
#include "platform/window_shell.h"

namespace velkrin::app {

inline constexpr int kExitFailure = 101;
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr std::string_view kClipboardShortcut = "Ctrl+Shift+V";

struct RunInputs {
  std::vector<std::string> args;  // program path first
  std::optional<std::string> velkrin_port;
  std::string working_folder;
  platform::WindowShell* shell = nullptr;
  SwitchBodies switches;
  std::function<std::expected<ApplicationContext, std::string>()> build_context;
  std::ostream* err = nullptr;  // standard error
  StartupEnvironment environment;
};

// The process's exit status: a switch status; 101 when the configuration,
// the application or set-up fails; 0 when a running copy took this start;
// else the code of the exit request that ended the event loop.
int run(RunInputs inputs);

}  // namespace velkrin::app
