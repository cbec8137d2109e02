#pragma once
// The module's own registration exports: the same class key the program's
// installer writes, with the module's own path. Unlike a bare write, both
// values must land, and a module path the system could not give whole is
// never registered.
#include <expected>
#include <string>

#include "platform/media_runtime.h"

namespace velkrin::camera_module {

// module_path: the module's whole path, or the failure that kept it (a path
// cut at the system's buffer is such a failure). s_ok, or e_fail when the key
// or a value could not be written.
platform::media::Hresult dll_register_server(const std::expected<std::string, platform::media::Hresult>& module_path);

// Deletes the class key with everything under it; a class never registered
// is s_ok too.
platform::media::Hresult dll_unregister_server();

}  // namespace velkrin::camera_module
