#pragma once
// The maintenance switches: "--vcam-install", "--vcam-uninstall",
// "--firewall-remove", "--firewall-add". When any is on the command line the
// process does only them and exits with their status.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::app {

// The switches' bodies, and how the program finds its own file.
struct SwitchBodies {
  std::function<int(const std::filesystem::path& program_folder)> install_camera_module;
  std::function<int()> uninstall_camera_module;
  std::function<int()> remove_firewall_rule;
  std::function<int()> add_firewall_rules;
  std::function<std::optional<std::filesystem::path>()> program_path;
};

// The bodies this build has. The camera module is installed only when it
// matches `module_sha256` (hex; empty matches nothing). The firewall switches
// run the system's netsh; where it has none (Linux) every run fails as when
// netsh cannot be found (remove 1, add 2).
SwitchBodies standing_switch_bodies(std::string_view module_sha256);

// Each switch present anywhere in args (exact, case-sensitive, program path
// included), however often, runs once, in the fixed order install,
// uninstall, firewall remove, firewall add. Gives the first non-zero status,
// 0 when all were 0, or nullopt for normal mode (no switch). "--vcam-install"
// while the program's own path or its folder cannot be had gives
// kNoProgramPath at once (no later switch is looked at): the elevated copy
// must not go on to start the whole program with administrator rights. No
// switch body gives this status (they give 0-5, 90 and 91), so a caller can
// tell it from a failed firewall removal or camera installation.
inline constexpr int kNoProgramPath = 6;
std::optional<int> run_switches(const std::vector<std::string>& args, const SwitchBodies& bodies);

}  // namespace velkrin::app
