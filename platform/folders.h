#pragma once
// The user's known folders and the program's own configuration and data
// folders. On Windows these come from the shell's known-folder table; the
// stand-in maps them to the XDG folders of the user's home.
//
// Every function may be called from any thread; each call reads the current
// environment afresh (tests point HOME and the XDG variables at a temporary
// home). A folder that the system does not define is nullopt (data_folder:
// an error); none of these functions creates anything on disk.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velkrin::platform {

enum class KnownFolder {
  roaming_app_data,  // per-user application settings that follow the user
  local_app_data,    // per-user application files that stay on this machine
  documents,
  desktop,
  downloads,
  pictures,
  videos,
  temp,  // always defined
  // The machine's folder for installed programs (native, not the 32-bit
  // one). From the system's table, never from the ProgramFiles variable,
  // which an elevated copy of the program inherits from its caller. Linux
  // has none: the stand-in models it as "velkrin-standin/Program Files" in
  // the user's data folder.
  program_files,
};

std::optional<std::filesystem::path> known_folder(KnownFolder which);

// Application identifier under which the program keeps its files.
inline constexpr std::string_view kAppIdentifier = "app.velkrin.companion";

// The roaming application-data folder joined with the application identifier;
// nullopt when the system gives no such folder.
std::optional<std::filesystem::path> config_folder();

// Why the program has no folder of its own for its state.
enum class FolderError {
  no_home_folder,  // the system names no per-user folder (on Linux: HOME and XDG_CONFIG_HOME unset)
};

// The text a caller shows for the error: "no home folder".
constexpr std::string_view folder_error_text(FolderError e) {
  switch (e) {
    case FolderError::no_home_folder:
      return "no home folder";
  }
  return "no home folder";
}

// Where the host keeps its state: the configuration folder. Without one,
// "Velkrin" in the temporary folder only where that folder is the user's own
// (Windows); where it is shared by every local user (Linux) the error, since
// one of them could create (or link) the folder first and read or plant the
// program's keys and settings.
std::expected<std::filesystem::path, FolderError> data_folder();

// "Velkrin" in the temporary folder, where that folder is the user's own
// (Windows); nullopt where every local user shares it (Linux), for the
// reason above. The fallback of the settings files without a configuration
// folder.
std::optional<std::filesystem::path> private_temp_folder();

}  // namespace velkrin::platform
