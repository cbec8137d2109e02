#pragma once
// Names of the settings and state files and of the folders they live in.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/folders.h"

namespace velkrin::companion {

// In the configuration folder.
inline constexpr std::string_view kDeviceSettingsFile = "device-settings.json";
inline constexpr std::string_view kGreetedFile = "greeted.json";
inline constexpr std::string_view kCaptureSettingsFile = "capture-settings.json";
inline constexpr std::string_view kBrowseSettingsFile = "browse-settings.json";
inline constexpr std::string_view kWatchSentFile = "watch-sent.json";
inline constexpr std::string_view kBackupSettingsFile = "backup-settings.json";
inline constexpr std::string_view kLanguageFile = "language.json";
inline constexpr std::string_view kNotifyFile = "notify.json";
inline constexpr std::string_view kStreamSettingsFile = "stream-settings.json";
inline constexpr std::string_view kRemoteFile = "remote.json";

// In the data folder.
inline constexpr std::string_view kEditingFile = "editing.json";
inline constexpr std::string_view kEditSnapshotsFolder = "edit-snapshots";
inline constexpr std::string_view kTrustedFile = "trusted.json";
inline constexpr std::string_view kSyncFolder = "sync";
inline constexpr std::string_view kSyncSettingsFile = "settings.json";

// The settings folder of the user interface; nullopt when the system has
// none (settings then live in memory only).
std::optional<std::filesystem::path> settings_config_folder();

// The host's data folder: the configuration folder, else the error
// FolderError::no_home_folder (platform::folder_error_text gives the text to
// show). Never a folder in the shared temporary folder.
std::expected<std::filesystem::path, platform::FolderError> settings_data_folder();

// A file in the configuration folder, when there is one.
std::optional<std::filesystem::path> config_file(std::string_view name);

// Where the shared-folder and watched-folder files go: the configuration
// folder, else the same error as settings_data_folder.
std::expected<std::filesystem::path, platform::FolderError> browse_files_folder();

}  // namespace velkrin::companion
