#pragma once
// Photo-backup settings (backup-settings.json).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "companion/settings/settings_file.h"

namespace velkrin::companion {

// How items are arranged in folders inside a phone's backup folder.
enum class BackupLayout { year_month, year_date };
// Whether items keep the phone's file name or are named by date.
enum class BackupNaming { original, date };

struct BackupSettings {
  bool enabled = true;
  std::optional<std::string> folder;  // the chosen root; nullopt or blank: the default root
  BackupLayout layout = BackupLayout::year_month;
  BackupNaming naming = BackupNaming::original;
  bool sidecars = false;
  bool operator==(const BackupSettings&) const = default;
};

std::string_view backup_layout_word(BackupLayout layout);  // "year_month", "year_date"
std::string_view backup_naming_word(BackupNaming naming);  // "original", "date"
// The two words of each enumeration, exactly; nullopt for anything else.
std::optional<BackupLayout> parse_backup_layout(std::string_view word);
std::optional<BackupNaming> parse_backup_naming(std::string_view word);

// nullopt when the text is broken (a bad enumeration word among others).
std::optional<BackupSettings> backup_settings_from_json(std::string_view text);
OrderedJson backup_settings_to_json(const BackupSettings& settings);
// Missing, unreadable or broken: the defaults (read_settings_file).
BackupSettings read_backup_settings(const std::filesystem::path& path);
// Pretty, through the "json.tmp" sibling, folder created.
std::expected<void, std::error_code> write_backup_settings(const std::filesystem::path& path,
                                                           const BackupSettings& settings);

}  // namespace velkrin::companion
