#pragma once
// The install step of the vcam_install command: checks that this PC can
// have the camera and that the module ships with the program, then runs an
// elevated copy of the program with "--vcam-install" and waits for it.
//
// Threads: blocks until the elevated copy ends; run it on a worker (the
// command runs as a task), never on the main thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace velkrin::app {

struct VcamInstallDeps {
  std::function<bool()> supported;
  std::function<std::optional<std::filesystem::path>()> shipped_module;
  std::function<std::optional<std::filesystem::path>()> program_path;
  std::function<std::expected<int, platform::ElevatedRunFailure>(const std::filesystem::path&, std::string_view)>
      run_elevated;
  // The message catalog's text for a key.
  std::function<std::string(std::string_view key)> translate;
};

// The system's checks and elevation; translate from the caller.
VcamInstallDeps system_install_deps(std::function<std::string(std::string_view)> translate);

// Nothing on success, else the text the user sees.
std::expected<void, std::string> run_camera_installer(const VcamInstallDeps& deps);

}  // namespace velkrin::app
