/*
 * Copies the camera module to its installed place and registers its class, or takes both away
 * again. Install goes through folder, digest check, copy and registration in that order and
 * returns at the first failure, so a class is not registered for a copy that failed to write. A
 * failed registration leaves the copy in place. Uninstall starts with the registration and carries
 * on past failures.
 */
#include "app/vcam/camera_registration.h"

#include <fstream>

#include "app/vcam/camera_support.h"
#include "camera-shared/class_registration.h"
#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"
#include "core/fs/atomic_file.h"
#include "platform/path_text.h"
#include "platform/registry.h"

namespace velkrin::app {

namespace fs = std::filesystem;

int install_camera_module(const fs::path& program_folder, std::string_view expected_sha256) {
  const fs::path source = program_folder / std::string(kCameraModuleFileName);
  const auto installed = vcam_dll_path();
  if (!installed) return 2;
  std::error_code ec;
  fs::create_directories(installed->parent_path(), ec);
  if (ec || !fs::is_directory(installed->parent_path(), ec)) return 2;

  // Read once, check what was read and write exactly those bytes: the file
  // beside the program cannot be swapped between the check and the copy.
  const auto read = velkrin::fs::read_file(source);
  if (!read || read->empty()) return 3;
  const Bytes& bytes = *read;
  // The hex text is compared exactly, so letter case counts.
  if (expected_sha256.empty() || encoding::hex_encode(crypto::sha256(bytes)) != expected_sha256) return 3;
  {
    // Truncation drops the tail of a longer, older copy.
    std::ofstream out(*installed, std::ios::binary | std::ios::trunc);
    if (!out) return 3;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, since buffered bytes may fail only when flushed.
    out.close();
    if (!out) return 3;
  }

  switch (camera_shared::register_camera_class(platform::path_utf8(*installed))) {
    case camera_shared::Registration::done: return 0;
    case camera_shared::Registration::key_failed: return 4;
    case camera_shared::Registration::value_failed: return 5;
  }
  return 5;
}

int uninstall_camera_module() {
  (void)platform::registry_delete_tree(platform::RegistryHive::local_machine, kCameraClassKey);
  if (const auto installed = vcam_dll_path()) {
    std::error_code ec;
    fs::remove(*installed, ec);
    // fs::remove takes a folder only when it is empty.
    fs::remove(installed->parent_path(), ec);
    fs::remove(installed->parent_path().parent_path(), ec);
  }
  return 0;
}

}  // namespace velkrin::app
