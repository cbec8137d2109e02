#pragma once
// The camera module's class registration, written the same way by the
// program's installer and by the module's own registration export: under
// HKEY_LOCAL_MACHINE, the class key's InprocServer32 with the module's path
// as its default value and "ThreadingModel" = "Both".
#include <string_view>

#include "platform/registry.h"

namespace velkrin::camera_shared {

inline constexpr std::string_view kClassServerKey =
    "Software\\Classes\\CLSID\\{6F3A2C51-8B1D-4E7A-9C42-2B5D0E6A9F13}\\InprocServer32";
inline constexpr std::string_view kClassKey = "Software\\Classes\\CLSID\\{6F3A2C51-8B1D-4E7A-9C42-2B5D0E6A9F13}";

enum class Registration {
  done,
  key_failed,    // the key could not be created or opened for writing
  value_failed,  // one of the two values could not be written
};

// module_path must be the module's whole path, already known to be complete.
// Both values must be written for the registration to count.
inline Registration register_camera_class(std::string_view module_path) {
  if (module_path.empty()) return Registration::value_failed;
  auto key = platform::RegistryKey::create(platform::RegistryHive::local_machine, kClassServerKey);
  if (!key) return Registration::key_failed;
  if (!key->set_string("", module_path)) return Registration::value_failed;
  if (!key->set_string("ThreadingModel", "Both")) return Registration::value_failed;
  return Registration::done;
}

}  // namespace velkrin::camera_shared
