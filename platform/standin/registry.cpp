// The registry stand-in: hives as folder trees in the user's data folder.
// A key is a folder; a value is a file named "value-" followed by the value
// name in hexadecimal (so any name is a safe file name), holding UTF-8 text.
#include "platform/registry.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/folders.h"

namespace velkrin::platform {

namespace fs = std::filesystem;

namespace {

// Turns a hive and a backslash path into a folder path without creating anything: "Software\App"
// in the current user's hive ends in registry/HKCU/Software/App. Every segment is checked before
// it is appended, so the result stays below the hive's folder.
std::expected<fs::path, std::error_code> key_folder(RegistryHive hive, std::string_view path) {
  auto base = known_folder(KnownFolder::local_app_data);
  if (!base) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  fs::path out = *base / "velkrin-standin" / "registry" / (hive == RegistryHive::local_machine ? "HKLM" : "HKCU");
  std::size_t start = 0;
  // The test is <= so that an empty path or a trailing backslash still yields one empty segment,
  // which is refused. For "A\" the second round starts at 2, equal to the size, and fails with
  // invalid_argument. With < an empty path would name the whole hive, and registry_delete_tree
  // would remove it.
  while (start <= path.size()) {
    const auto end = path.find('\\', start);
    const auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Registry names may hold '/', which would be a separator here.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The segment holds no '/', so this appends; an absolute right-hand side would replace the
    // path built so far.
    out /= std::string(segment);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Two digits per byte: "Run" becomes "value-52756e", and the empty name becomes plain "value-".
// The loop variable is unsigned so that bytes from 0x80 up still give an index of 0 to 15.
std::string value_file_name(std::string_view name) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "value-";
  for (unsigned char c : name) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// UTF-16 units a UTF-8 text needs.
std::size_t utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) add nothing. A lead byte from 0xF0 up starts a character
    // beyond U+FFFF, which takes a surrogate pair: a two-byte character counts 1, a four-byte one
    // 2. The text is not checked for valid UTF-8.
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

}  // namespace

// Holds just a path, no open handle, so the folder can vanish while a RegistryKey still refers to
// it.
struct RegistryKey::Impl {
  fs::path folder;
};

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

// Creates missing parent folders too, and succeeds when the key is there already.
std::expected<RegistryKey, std::error_code> RegistryKey::create(RegistryHive hive, std::string_view path) {
  auto folder = key_folder(hive, path);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(ec);
  if (!fs::is_directory(*folder, ec)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return RegistryKey(std::make_unique<Impl>(Impl{*folder}));
}

std::expected<void, std::error_code> RegistryKey::set_string(std::string_view name, std::string_view value) {
  const fs::path file = impl_->folder / value_file_name(name);
  std::error_code ec;
  // The key may have been deleted since create(); opening the stream would not bring its folder
  // back, and the failure would be reported as permission_denied.
  if (!fs::is_directory(impl_->folder, ec)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  out.write(value.data(), static_cast<std::streamsize>(value.size()));
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the stream
  // state tested next.
  out.close();
  if (!out) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

bool registry_key_exists(RegistryHive hive, std::string_view path) {
  auto folder = key_folder(hive, path);
  std::error_code ec;
  return folder && fs::is_directory(*folder, ec);
}

std::expected<std::string, std::error_code> registry_read_string(RegistryHive hive, std::string_view path,
                                                                 std::string_view name, std::size_t max_bytes) {
  auto folder = key_folder(hive, path);
  if (!folder) return std::unexpected(folder.error());
  const fs::path file = *folder / value_file_name(name);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  std::string text;
  // Read no more than a value that could fit, plus one byte to see it is longer.
  std::vector<char> buffer(max_bytes + 1);
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  // A value shorter than the buffer leaves the stream in a failed state, so gcount() and not the
  // stream tells how much was read.
  text.assign(buffer.data(), static_cast<std::size_t>(in.gcount()));
  // The limit also applies to the value as UTF-16 with its terminator: "abc" needs (3 + 1) * 2 = 8
  // bytes, so a max_bytes of 8 accepts it and 7 does not. Even an empty value needs 2.
  if (text.size() > max_bytes || (utf16_units(text) + 1) * 2 > max_bytes)
    return std::unexpected(std::make_error_code(std::errc::value_too_large));
  return text;
}

// Removes the key with its subkeys and values. A key that does not exist is an error here, not a
// success.
std::expected<void, std::error_code> registry_delete_tree(RegistryHive hive, std::string_view path) {
  auto folder = key_folder(hive, path);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  fs::remove_all(*folder, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace velkrin::platform
