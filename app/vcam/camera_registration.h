#pragma once
// The two maintenance switches for the camera module: install copies the
// module shipped beside the program into the program-files folder and
// registers its class; uninstall undoes both. They run in an elevated copy
// of the program, on its main thread, and return the process status.
#include <filesystem>
#include <string_view>

namespace velkrin::app {

// The module's SHA-256 as built with this program (lower-case hex), so the
// elevated copy never installs a file someone put beside it afterwards.
std::string_view shipped_module_digest();

// 0 copied and registered; 2 the folder could not be made; 3 the module is
// missing, does not match `expected_sha256` (hex) or could not be copied;
// 4 the registration key could not be created; 5 a value could not be
// written. Nothing is registered unless the copy is in place.
int install_camera_module(const std::filesystem::path& program_folder, std::string_view expected_sha256);

// Removes the registration, the installed copy and its folders when empty.
// Always 0.
int uninstall_camera_module();

}  // namespace velkrin::app
