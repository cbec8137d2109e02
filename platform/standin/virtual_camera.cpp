// Linux has no virtual cameras: no entry point resolves, as on a PC before
// Windows 11 without mfsensorgroup.dll.
#include "platform/virtual_camera.h"

namespace velkrin::platform {

class MfEntryPoints {};

std::expected<std::shared_ptr<const MfEntryPoints>, std::string> resolve_mf_entry_points() {
  return std::unexpected(std::string("Virtual cameras need Windows 11 (mfsensorgroup.dll is not on this PC)."));
}

std::expected<std::unique_ptr<RunningVirtualCamera>, std::string> start_software_camera(const MfEntryPoints&,
                                                                                        std::string_view,
                                                                                        std::string_view) {
  return std::unexpected(std::string("MFCreateVirtualCamera returned no camera"));
}

}  // namespace velkrin::platform
