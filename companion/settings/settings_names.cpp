/*
 * Finds the folders and paths of the settings files by asking the platform layer on each call and
 * keeping nothing in between.
 */
#include "companion/settings/settings_names.h"

#include "platform/folders.h"

namespace velkrin::companion {

std::optional<std::filesystem::path> settings_config_folder() { return platform::config_folder(); }

std::expected<std::filesystem::path, platform::FolderError> settings_data_folder() { return platform::data_folder(); }

std::optional<std::filesystem::path> config_file(std::string_view name) {
  auto folder = settings_config_folder();
  if (!folder) return std::nullopt;
  return *folder / name;
}

std::expected<std::filesystem::path, platform::FolderError> browse_files_folder() {
  // The optional carries no reason, so its absence is turned into the error that callers of
  // settings_data_folder also handle.
  if (auto folder = settings_config_folder()) return *folder;
  return std::unexpected(platform::FolderError::no_home_folder);
}

}  // namespace velkrin::companion
