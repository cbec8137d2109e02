/*
 * Writes and deletes the module's class key, turning the outcomes into result codes.
 */
#include "camera-module/source/module_registration.h"

#include "camera-shared/class_registration.h"
#include "platform/registry.h"

namespace velkrin::camera_module {

namespace hr = platform::media::hr;

platform::media::Hresult dll_register_server(const std::expected<std::string, platform::media::Hresult>& module_path) {
  // The caller's failure code passes through unchanged; an empty path carries none and becomes
  // e_fail.
  if (!module_path) return module_path.error();
  if (module_path->empty()) return hr::e_fail;
  return camera_shared::register_camera_class(*module_path) == camera_shared::Registration::done ? hr::ok : hr::e_fail;
}

platform::media::Hresult dll_unregister_server() {
  const auto deleted = platform::registry_delete_tree(platform::RegistryHive::local_machine, camera_shared::kClassKey);
  // A missing key counts as success, so unregistering can be repeated.
  if (deleted || deleted.error() == std::errc::no_such_file_or_directory) return hr::ok;
  return hr::e_fail;
}

}  // namespace velkrin::camera_module
