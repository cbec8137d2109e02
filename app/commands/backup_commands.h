#pragma once
// The photo-backup commands: the backup state object, new settings, opening
// the backup folder and choosing it.
#include <expected>
#include <filesystem>
#include <string>

#include "app/commands/command_bodies.h"
#include "companion/backup/backup_settings.h"

namespace velkrin::host {
class Host;
}

namespace velkrin::app {

// The backup state object of a running host: settings, folder, free, phones.
std::string backup_state_json(host::Host& host);

// Writes backup-settings.json at path (through its "json.tmp" sibling) and,
// only when that worked, makes settings the host's; the system's error text
// otherwise. An empty path stores nothing on disk.
std::expected<void, std::string> save_backup_settings(host::Host& host, const std::filesystem::path& path,
                                                      const companion::BackupSettings& settings);

Answer backup_state_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_backup_settings_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer open_backup_folder_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer pick_backup_folder_command(const platform::AppHandle& app, const DecodedArgs& args);

}  // namespace velkrin::app
