#pragma once
// Capture settings (capture-settings.json in the configuration folder): the
// camera shortcuts, where a photo or scan taken for this PC goes, and whether
// the phone may print here.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "companion/settings/settings_file.h"

namespace velkrin::companion {

enum class DestinationMode { insert, folder };

struct CaptureDestination {
  DestinationMode mode = DestinationMode::insert;
  std::filesystem::path folder;  // only for DestinationMode::folder
  bool operator==(const CaptureDestination&) const = default;
};

struct CaptureSettings {
  bool hotkey = false;
  CaptureDestination destination;
  bool original_photos = false;
  bool printing = true;
  bool operator==(const CaptureSettings&) const = default;
};

std::string_view destination_mode_word(DestinationMode mode);  // "insert", "folder"

// nullopt when the text is broken.
std::optional<CaptureSettings> capture_settings_from_json(std::string_view text);
OrderedJson capture_settings_to_json(const CaptureSettings& settings);
// Missing or broken: all defaults (read_settings_file).
CaptureSettings read_capture_settings(const std::filesystem::path& path);
// Pretty, through the "tmp" sibling (capture-settings.tmp).
std::expected<void, std::error_code> write_capture_settings(const std::filesystem::path& path,
                                                            const CaptureSettings& settings);

}  // namespace velkrin::companion
