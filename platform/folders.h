#pragma once
// The user's known folders and the program's own configuration and data
// folders. On Windows these come from the shell's known-folder table; the
// stand-in maps them to the XDG folders of the user's home.
//
// Every function may be called from any thread; each call reads the current
// environment afresh (tests point HOME and the XDG variables at a temporary
// home). A folder that the system does not define is nullopt; none of these
// functions creates anything on disk.
#include <filesystem>
#include <optional>
#include <string_view>

namespace velkrin::platform {

enum class KnownFolder {
  roaming_app_data,  // per-user application settings that follow the user
  local_app_data,    // per-user application files that stay on this machine
  documents,
  pictures,
  temp,  // always defined
};

std::optional<std::filesystem::path> known_folder(KnownFolder which);

// Application identifier under which the program keeps its files.
inline constexpr std::string_view kAppIdentifier = "app.velkrin.companion";

// The roaming application-data folder joined with the application identifier;
// nullopt when the system gives no such folder.
std::optional<std::filesystem::path> config_folder();

// Where the host keeps its state: the configuration folder, or the temporary
// folder joined with "Velkrin" when there is none.
std::filesystem::path data_folder();

}  // namespace velkrin::platform
