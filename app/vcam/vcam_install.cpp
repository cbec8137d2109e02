/*
 * Runs the camera setup in an elevated copy of the program and turns each outcome into a result or
 * a text for the user. The checks come first, so the administrator prompt appears only when the
 * install has a chance. All system access goes through VcamInstallDeps, which lets tests replace
 * it.
 */
#include "app/vcam/vcam_install.h"

#include "app/vcam/camera_support.h"
#include "platform/program_path.h"

namespace velkrin::app {

VcamInstallDeps system_install_deps(std::function<std::string(std::string_view)> translate) {
  return VcamInstallDeps{
      .supported = virtual_camera_supported,
      .shipped_module =
          [] {
            const auto program = platform::program_path();
            // With no program path this is nullopt too, so the user then gets the
            // camera.noComponent text.
            return program ? shipped_camera_module(program->parent_path()) : std::nullopt;
          },
      .program_path = [] { return platform::program_path(); },
      .run_elevated = platform::run_elevated,
      .translate = std::move(translate),
  };
}

std::expected<void, std::string> run_camera_installer(const VcamInstallDeps& deps) {
  if (!deps.supported()) return std::unexpected(deps.translate("camera.needsWin11"));
  if (!deps.shipped_module()) return std::unexpected(deps.translate("camera.noComponent"));
  const auto program = deps.program_path();
  if (!program) return std::unexpected(std::string("the program's own path cannot be found"));
  const auto ran = deps.run_elevated(*program, "--vcam-install");
  if (!ran) {
    if (ran.error().kind == platform::ElevatedRunFailure::Kind::no_process) return std::unexpected(std::string("no process"));
    return std::unexpected("The administrator prompt was cancelled or failed: " + ran.error().system_text);
  }
  // The elevated copy's exit status; 3, for example, gives "Camera setup failed (code 3)."
  if (*ran != 0) return std::unexpected("Camera setup failed (code " + std::to_string(*ran) + ").");
  return {};
}

}  // namespace velkrin::app
