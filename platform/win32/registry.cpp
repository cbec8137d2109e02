// The system registry, native view.
#include "platform/registry.h"

#include <windows.h>

#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

HKEY hive_key(RegistryHive hive) { return hive == RegistryHive::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Accepts backslash-separated segments, none of them empty, "." or "..". An empty path must fail,
// because the system would take it as the hive itself, which registry_delete_tree would then
// empty.
bool valid_path(std::string_view path) {
  std::size_t start = 0;
  // The test includes equality so that a trailing backslash is caught: for "Software\" the second
  // pass starts at 9, the path's length, and finds an empty segment.
  while (start <= path.size()) {
    const auto end = path.find('\\', start);
    const auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

std::error_code status_error(LONG status) { return win32::os_error(static_cast<std::uint32_t>(status)); }

}  // namespace

// Owns the open key and closes it once. The null start value makes destruction harmless when the
// key was never opened.
struct RegistryKey::Impl {
  HKEY key = nullptr;
  ~Impl() {
    if (key) RegCloseKey(key);
  }
};

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// delete it.
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

std::expected<RegistryKey, std::error_code> RegistryKey::create(RegistryHive hive, std::string_view path) {
  if (!valid_path(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto impl = std::make_unique<Impl>();
  const std::wstring wide = win32::to_utf16(path);
  // Opens the key if it exists, otherwise creates it along with missing parents. The 64-bit view
  // flag, used by each open in this file, makes 32-bit and 64-bit builds reach the same key.
  const LONG status = RegCreateKeyExW(hive_key(hive), wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_WRITE | KEY_WOW64_64KEY, nullptr, &impl->key, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(status_error(status));
  return RegistryKey(std::move(impl));
}

std::expected<void, std::error_code> RegistryKey::set_string(std::string_view name, std::string_view value) {
  const std::wstring wide_name = win32::to_utf16(name);
  const std::wstring wide_value = win32::to_utf16(value);
  // The registry counts bytes and expects the terminator to be included: "abc" gives (3 + 1) * 2 =
  // 8.
  const DWORD bytes = static_cast<DWORD>((wide_value.size() + 1) * sizeof(wchar_t));
  // An empty name addresses the key's default value.
  const LONG status = RegSetValueExW(impl_->key, name.empty() ? nullptr : wide_name.c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(wide_value.c_str()), bytes);
  if (status != ERROR_SUCCESS) return std::unexpected(status_error(status));
  return {};
}

bool registry_key_exists(RegistryHive hive, std::string_view path) {
  if (!valid_path(path)) return false;
  HKEY key = nullptr;
  const std::wstring wide = win32::to_utf16(path);
  // Any failure to open counts as absent, so a key this user may not read also gives false.
  if (RegOpenKeyExW(hive_key(hive), wide.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::expected<std::string, std::error_code> registry_read_string(RegistryHive hive, std::string_view path,
                                                                 std::string_view name, std::size_t max_bytes) {
  if (!valid_path(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  HKEY key = nullptr;
  const std::wstring wide = win32::to_utf16(path);
  LONG status = RegOpenKeyExW(hive_key(hive), wide.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (status != ERROR_SUCCESS) return std::unexpected(status_error(status));
  // The extra unit covers the rounding of an odd limit: 11 bytes give 5 + 1 units, or 12 bytes, so
  // the query cannot write past the buffer.
  std::vector<wchar_t> buffer(max_bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD type = 0;
  // Goes in as the capacity and comes back as the stored size. The limit therefore counts a stored
  // terminator too.
  DWORD bytes = static_cast<DWORD>(max_bytes);
  const std::wstring wide_name = win32::to_utf16(name);
  status = RegQueryValueExW(key, name.empty() ? nullptr : wide_name.c_str(), nullptr, &type,
                            reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  // Closed before the status is looked at, so none of the returns below leaks the key.
  RegCloseKey(key);
  if (status == ERROR_MORE_DATA) return std::unexpected(std::make_error_code(std::errc::value_too_large));
  if (status != ERROR_SUCCESS) return std::unexpected(status_error(status));
  // Text of type REG_EXPAND_SZ is returned as stored, with its %NAME% references not expanded.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // The stored text may or may not end in its zero; a value of an odd byte
  // count keeps only whole characters.
  std::size_t units = bytes / sizeof(wchar_t);
  while (units > 0 && buffer[units - 1] == L'\0') --units;
  // For "abc" stored with its zero, 8 bytes make 4 units, trimmed to 3. An empty value yields an
  // empty string, not an error.
  return win32::to_utf8(std::wstring_view(buffer.data(), units));
}

std::expected<void, std::error_code> registry_delete_tree(RegistryHive hive, std::string_view path) {
  if (!valid_path(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::wstring wide = win32::to_utf16(path);
  // Open the key in the native view, empty it, then delete the key itself in
  // that view (RegDeleteTreeW alone follows the caller's default view).
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(hive_key(hive), wide.c_str(), 0,
                              DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
  if (status != ERROR_SUCCESS) return std::unexpected(status_error(status));
  // With a null subkey this removes the values and subkeys but leaves the key itself.
  status = RegDeleteTreeW(key, nullptr);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::unexpected(status_error(status));
  // This call refuses a key that still has subkeys, so it must follow the emptying. If it fails,
  // the contents are already gone.
  status = RegDeleteKeyExW(hive_key(hive), wide.c_str(), KEY_WOW64_64KEY, 0);
  if (status != ERROR_SUCCESS) return std::unexpected(status_error(status));
  return {};
}

}  // namespace velkrin::platform
