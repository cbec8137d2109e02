/*
 * Looks for the maintenance switches among the arguments, runs the body of each one found and
 * reduces their statuses to one. run_switches decides only what runs and which status counts; the
 * work is done by the functions in SwitchBodies, which standing_switch_bodies ties to the real
 * routines and a test can replace.
 */
#include "app/entry/switches.h"

#include <algorithm>

#include "app/setup/firewall_rules.h"
#include "app/vcam/camera_registration.h"
#include "platform/program_path.h"

namespace velkrin::app {

SwitchBodies standing_switch_bodies(std::string_view module_sha256) {
  // The digest is copied into the lambda because the text behind the string_view may be gone when
  // the body runs.
  return {
      .install_camera_module =
          [digest = std::string(module_sha256)](const std::filesystem::path& folder) {
            return install_camera_module(folder, digest);
          },
      .uninstall_camera_module = [] { return uninstall_camera_module(); },
      .remove_firewall_rule = [] { return remove_firewall_rule(system_firewall_env()); },
      .add_firewall_rules = [] { return add_firewall_rules(system_firewall_env()); },
      .program_path = [] { return platform::program_path(); },
  };
}

std::optional<int> run_switches(const std::vector<std::string>& args, const SwitchBodies& bodies) {
  auto present = [&](std::string_view name) { return std::find(args.begin(), args.end(), name) != args.end(); };
  std::vector<int> statuses;
  if (present("--vcam-install")) {
    const auto path = bodies.program_path();
    // Install is looked at first, so no body has run yet when this returns. A bare "velkrin.exe"
    // has no parent folder and ends here.
    if (!path || !path->has_parent_path() || path->parent_path().empty()) return kNoProgramPath;
    statuses.push_back(bodies.install_camera_module(path->parent_path()));
  }
  if (present("--vcam-uninstall")) statuses.push_back(bodies.uninstall_camera_module());
  if (present("--firewall-remove")) statuses.push_back(bodies.remove_firewall_rule());
  if (present("--firewall-add")) statuses.push_back(bodies.add_firewall_rules());
  // No status means no switch was present, which the caller must tell apart from a 0.
  if (statuses.empty()) return std::nullopt;
  // A failed body does not stop the later ones: install 3 and add 4 both run, and the result is 3.
  const auto failed = std::find_if(statuses.begin(), statuses.end(), [](int s) { return s != 0; });
  return failed == statuses.end() ? 0 : *failed;
}

}  // namespace velkrin::app
