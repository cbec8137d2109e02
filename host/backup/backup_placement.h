#pragma once
// Where a backed-up photo goes inside its phone's folder and under which
// name, and the one routine that moves a received file there. Every road that
// puts a phone's file into the backup folder goes through place_item.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "companion/backup/backup_settings.h"

namespace velkrin::host::backup {

// A capture time on the phone's calendar. The year is unbounded (any
// created_ms has one), so no conversion can overflow.
struct LocalStamp {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const LocalStamp&) const = default;
};

// floor(created_ms / 1000) plus tz_min minutes, as a proleptic Gregorian date
// and time. Pure.
LocalStamp local_stamp(std::int64_t created_ms, std::optional<std::int32_t> tz_min);

// The year with at least four digits ("-0001" before year 1).
std::string year_text(std::int64_t year);

// The folder below the phone folder: "2024/05" or "2024/2024-05-01". Pure.
std::string backup_subfolder(const LocalStamp& at, companion::BackupLayout layout);

// The file name: the Windows-safe form of the phone's name, or
// "2024-05-01 123045[ edited].ext". Pure.
std::string backup_file_name(const LocalStamp& at, companion::BackupNaming naming, std::string_view phone_name,
                             std::string_view kind);

// What the placement needs to know of one item.
struct PlacementItem {
  std::string name;
  std::string kind;
  std::int64_t created_ms = 0;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::int32_t> tz_min;
};

// Where place_item puts an item first, before any " (n)": its sub-folder
// ("2024/05") and its file name. Pure.
struct PlacementName {
  std::string subfolder;
  std::string name;
};
PlacementName placement_name(const PlacementItem& item, const companion::BackupSettings& settings);

// The name place_item gives the n-th clash of name: "stem (n).ext". Pure.
std::string numbered_name(std::string_view name, unsigned n);

struct Placed {
  std::filesystem::path target;  // full path of the placed file
  std::string relative;          // below the phone folder, "/" between names
  // The file is in place but its times could not be set: the system's text.
  std::optional<std::string> times_error;
};

// The most " (n)" names tried before the placement gives up.
inline constexpr unsigned kFreeNameTries = 9999;

// Moves received into phone_folder under the item's sub-folder and name,
// taking "stem (n).ext" for the first n whose name is free; a file already
// at a name is never replaced (the rename itself refuses it, so a file made
// there meanwhile is kept). A move across volumes copies and then deletes the
// received file. Then sets the file times. On failure the received file is
// deleted and nothing is left at the target; the error is the system's text
// (or "no free name" after kFreeNameTries). Blocking; any thread.
std::expected<Placed, std::string> place_item(const std::filesystem::path& received,
                                              const std::filesystem::path& phone_folder, const PlacementItem& item,
                                              const companion::BackupSettings& settings);

}  // namespace velkrin::host::backup
