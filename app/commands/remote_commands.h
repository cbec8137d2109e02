#pragma once
// Remote control as the user interface keeps it: remote.json (each phone's
// decision), the remote_state, set_remote_permission and stop_remote
// commands, and the start-up step that loads the file for the host.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_bodies.h"
#include "host/service/host_config.h"
#include "platform/window_shell.h"

namespace velkrin::app {

using RemotePermissionMap = std::map<std::string, host::RemotePermission, std::less<>>;

// remote.json's text: an object of device id -> "allowed" / "denied" /
// "unset", any layout, a repeated key keeping its last value. Anything else
// (another value, nesting, trailing text, bad UTF-8) gives nullopt.
std::optional<RemotePermissionMap> parse_remote_permissions(std::string_view text);
// The file's text: two-space pretty print, keys in ascending byte order,
// "{}" when empty, no line feed after the closing brace.
std::string remote_permissions_text(const std::map<std::string, bool, std::less<>>& permissions);

// The file's place: the configuration folder's remote.json, else the
// relative "remote.json".
std::filesystem::path remote_permissions_path(const platform::AppHandle& app);
// Reads the file; an unreadable or malformed one gives an empty map
// (companion::read_settings_file).
RemotePermissionMap load_remote_permissions(const std::filesystem::path& path);
// Writes through remote.json.tmp and a rename. A failure is logged and the
// file is left as it was; false then.
bool save_remote_permissions(const std::filesystem::path& path,
                             const std::map<std::string, bool, std::less<>>& permissions);

// Start-up: loads the file, gives config its copy and registers the
// RemoteCtlState (a registered one is kept).
void install_remote_permissions(const platform::AppHandle& app, host::HostConfig& config);

Answer remote_state_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_remote_permission_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer stop_remote_command(const platform::AppHandle& app, const DecodedArgs& args);

}  // namespace velkrin::app
