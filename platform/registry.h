#pragma once
// The system registry: the few keys and text values the virtual camera's
// registration and the build-number check need. Key paths are written with
// backslashes ("Software\Classes\CLSID\{…}") and always name the native
// (64-bit) view. Errors are std::error_code; a key or value that does not
// exist compares equal to std::errc::no_such_file_or_directory.
//
// The Linux stand-in keeps each hive as a folder tree in the user's data
// folder ("velkrin-standin/registry/HKLM", one folder per key, one file per
// value), so a test points HOME at a temporary folder and plants obstacles
// there to make creating a key or writing a value fail.
//
// Every function may be called from any thread.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velkrin::platform {

enum class RegistryHive { local_machine, current_user };

// A key opened with write access (KEY_WRITE). Closed when destroyed.
class RegistryKey {
 public:
  // Creates the key with any missing parents as non-volatile, or opens it
  // when it exists. A path with an empty, "." or ".." segment is refused
  // (errc::invalid_argument).
  static std::expected<RegistryKey, std::error_code> create(RegistryHive hive, std::string_view path);

  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  ~RegistryKey();

  // Sets a REG_SZ value; name "" is the key's default value. The text is
  // stored as UTF-16 with its terminating zero.
  std::expected<void, std::error_code> set_string(std::string_view name, std::string_view value);

  struct Impl;

 private:
  explicit RegistryKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the key exists and can be opened for reading.
bool registry_key_exists(RegistryHive hive, std::string_view path);

// Reads a REG_SZ value into a buffer of max_bytes bytes (UTF-16 with its
// terminating zero); a longer value fails with errc::value_too_large. The
// result has no terminating zero.
std::expected<std::string, std::error_code> registry_read_string(RegistryHive hive, std::string_view path,
                                                                 std::string_view name, std::size_t max_bytes);

// Deletes the key with all its subkeys and values. A missing key fails with
// errc::no_such_file_or_directory.
std::expected<void, std::error_code> registry_delete_tree(RegistryHive hive, std::string_view path);

}  // namespace velkrin::platform
