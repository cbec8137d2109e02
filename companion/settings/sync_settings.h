#pragma once
// Clipboard-history settings (settings.json in the data folder's "sync" folder).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "companion/settings/settings_file.h"

namespace velkrin::companion {

struct SyncSettings {
  bool record_pc_copies = false;
  bool ignore_private = true;
  std::vector<std::string> exclude_apps;  // program file names such as "App.exe"
  std::uint64_t max_items = 500;
  std::uint64_t max_days = 30;
  std::uint64_t image_cap_mib = 200;
  bool history_hotkey = false;
  bool operator==(const SyncSettings&) const = default;
};

inline constexpr std::uint64_t kSyncMinItems = 50;
inline constexpr std::uint64_t kSyncMaxItems = 5000;
inline constexpr std::uint64_t kSyncMaxDays = 365;
inline constexpr std::size_t kSyncMaxExcludedApps = 64;

// The settings command's ranges: max_days 1..365, max_items 50..5000, at most
// 64 excluded programs. (Values read from the file are used as they are.)
SyncSettings clamp_sync_settings(SyncSettings settings);

// nullopt when the text is broken.
std::optional<SyncSettings> sync_settings_from_json(std::string_view text);
OrderedJson sync_settings_to_json(const SyncSettings& settings);

// The file under a data folder: <data>/sync/settings.json.
std::filesystem::path sync_settings_path(const std::filesystem::path& data_folder);
// Missing or broken: all defaults (read_settings_file).
SyncSettings read_sync_settings(const std::filesystem::path& path);
// Pretty, with write_atomic (flushed before the rename), folder created.
std::expected<void, std::error_code> write_sync_settings(const std::filesystem::path& path,
                                                         const SyncSettings& settings);

}  // namespace velkrin::companion
