#pragma once
// The manifest at the top of a phone's backup folder (".velkrin-backup.json"):
// every item already stored, so that a later run sends only what is new.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "companion/settings/settings_file.h"

namespace velkrin::companion {

inline constexpr std::string_view kManifestFile = ".velkrin-backup.json";

struct Manifest {
  // One stored item.
  struct Entry {
    std::string path;  // relative to the phone's backup folder, as the run records it
    std::uint64_t size = 0;
    std::int64_t created_ms = 0;  // creation time on the phone
    std::string kind;
    std::uint64_t added_ms = 0;  // when it was stored
    bool operator==(const Entry&) const = default;
  };

  std::uint32_t version = 0;  // a new manifest has 1
  std::string phone_id;       // device id text
  std::string phone_name;
  std::map<std::string, Entry> items;  // item id text -> entry, byte order
  std::optional<std::uint64_t> last_ms;  // last completed run
  bool operator==(const Manifest&) const = default;
};

Manifest new_manifest(std::string_view phone_id, std::string_view phone_name);

// Every manifest key is optional; an item missing one of its five keys fails
// with "missing field <key>", a key given twice with "duplicate field <key>".
std::expected<Manifest, std::string> manifest_from_json(std::string_view text);
OrderedJson manifest_to_json(const Manifest& manifest);

// Writes the manifest compact into folder (created with its parents) through
// ".velkrin-backup.json.tmp" and a rename, without a flush.
std::expected<void, std::error_code> save_manifest(const Manifest& manifest, const std::filesystem::path& folder);

// Sum of the item sizes (saturating).
std::uint64_t manifest_total_bytes(const Manifest& manifest);

// The phone's backup folder: the configured root when it is set and not
// blank (taken exactly as stored), else "iPhone Backup" in Pictures; joined
// with the phone's name made safe for Windows.
std::filesystem::path default_backup_folder(const std::optional<std::string>& configured,
                                            const std::filesystem::path& pictures, std::string_view phone_name);

// Milliseconds since 1970 (negative before it) as a point in time.
std::chrono::sys_time<std::chrono::milliseconds> system_time_from_ms(std::int64_t ms);

}  // namespace velkrin::companion
