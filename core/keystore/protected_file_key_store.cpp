/*
 * Maps each entry name to one file and passes its bytes through the user protector on the way in
 * and out. get, put and remove first build the path with key_file_path, which refuses a bad name
 * before any file is touched; list goes the other way and recovers names from file names. The
 * object holds only the folder and the protector, so a second store over the same folder sees the
 * same entries.
 */
#include "core/keystore/protected_file_key_store.h"

#include <algorithm>
#include <utility>

#include "core/fs/atomic_file.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace velkrin::keystore {

namespace {

constexpr std::string_view kExtension = ".dpapi";

// put and get must both pass this value, or what one writes the other cannot read.
ByteView entropy() { return as_bytes(kKeyStoreEntropy); }

}  // namespace

std::expected<std::filesystem::path, wire::ProtocolError> key_file_path(const std::filesystem::path& keys_folder,
                                                                        std::string_view name) {
  if (!is_valid_id(name)) return std::unexpected(bad_secret_name());
  return keys_folder / (std::string(name) + std::string(kExtension));
}

ProtectedFileKeyStore::ProtectedFileKeyStore(std::filesystem::path keys_folder, platform::UserProtector protector)
    : folder_(std::move(keys_folder)), protector_(std::move(protector)) {}

std::expected<std::optional<SecretBuffer>, wire::ProtocolError> ProtectedFileKeyStore::get(std::string_view name) {
  auto path = key_file_path(folder_, name);
  if (!path) return std::unexpected(path.error());
  auto blob = fs::read_file(*path);
  if (!blob) {
    // Only a missing file counts as no entry. Other read failures stay errors, so that a key that
    // exists but cannot be read is not taken for one that was never made.
    if (blob.error() == std::errc::no_such_file_or_directory) return std::optional<SecretBuffer>{};
    return std::unexpected(wire::ProtocolError::io(blob.error()));
  }
  auto plain = protector_.unprotect(*blob, entropy());
  if (!plain) return std::unexpected(wire::ProtocolError::io(plain.error()));
  return std::optional<SecretBuffer>(std::move(*plain));
}

std::expected<void, wire::ProtocolError> ProtectedFileKeyStore::put(std::string_view name, ByteView bytes) {
  auto path = key_file_path(folder_, name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return std::unexpected(wire::ProtocolError::io(ec));
  // Protecting comes before the write, so a failure here leaves the old file as it was.
  auto blob = protector_.protect(bytes, entropy(), kKeyFileDescription);
  if (!blob) return std::unexpected(wire::ProtocolError::io(blob.error()));
  auto tmp = *path;
  tmp += ".tmp";  // "<name>.dpapi.tmp"
  if (auto written = fs::write_via_sibling(*path, tmp, *blob, fs::Durability::flush); !written)
    return std::unexpected(wire::ProtocolError::io(written.error()));
  return {};
}

std::expected<bool, wire::ProtocolError> ProtectedFileKeyStore::remove(std::string_view name) {
  auto path = key_file_path(folder_, name);
  if (!path) return std::unexpected(path.error());
  auto removed = platform::real_file_system().remove_file(*path);
  if (!removed) return std::unexpected(wire::ProtocolError::io(removed.error()));
  return *removed;
}

std::expected<std::vector<std::string>, wire::ProtocolError> ProtectedFileKeyStore::list() {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file = platform::path_utf8(it->path().filename());
    // The size test drops a file named just ".dpapi", whose stem would be empty. "tls-key.dpapi"
    // has 13 characters; less the 6 of the ending, 7 remain: "tls-key".
    if (file.size() <= kExtension.size() || !file.ends_with(kExtension)) continue;
    std::string stem = file.substr(0, file.size() - kExtension.size());
    if (is_valid_id(stem)) names.push_back(std::move(stem));
  }
  // Directory order is unspecified; sorting gives the same byte order as MemoryKeyStore::list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velkrin::keystore
