// Linux stand-in for the known-folder table: the XDG base and user folders.
#include "platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace velkrin::platform {

namespace {

// Unset, empty and relative values all give nullopt, so callers move on to their next source.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  // Relative values are invalid in the XDG rules and are ignored.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> config_home() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  if (auto h = home()) return *h / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  if (auto h = home()) return *h / ".local" / "share";
  return std::nullopt;
}

// Reads one entry of user-dirs.dirs, whose lines look like
// XDG_DOCUMENTS_DIR="$HOME/Documents" or XDG_DOCUMENTS_DIR="/abs/path".
std::optional<std::filesystem::path> user_dirs_entry(std::string_view key) {
  const auto cfg = config_home();
  const auto h = home();
  if (!cfg) return std::nullopt;
  std::ifstream in(*cfg / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s(line);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() == '#') continue;
    // The character after the key must be '=', so a longer name that merely begins with the key
    // doesn't match. The size check comes first to keep the index in range.
    if (!s.starts_with(key) || s.size() <= key.size() || s[key.size()] != '=') continue;
    s.remove_prefix(key.size() + 1);
    if (s.size() < 2 || s.front() != '"') return std::nullopt;
    const auto close = s.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view value = s.substr(1, close - 1);
    // With the home folder /home/u, "$HOME/Papers" loses its first 5 characters, then the slash,
    // and gives /home/u/Papers. The slash has to go because joining an absolute path would discard
    // the home folder.
    if (value.starts_with("$HOME")) {
      if (!h) return std::nullopt;
      value.remove_prefix(5);
      if (value.empty()) return *h;
      // Turns down names that only begin with $HOME, such as "$HOMES/x".
      if (value.front() != '/') return std::nullopt;
      return *h / std::filesystem::path(value.substr(1));
    }
    if (!value.starts_with('/')) return std::nullopt;
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

// Tries the environment, then user-dirs.dirs, then the fallback name under the home folder. The
// folder isn't checked for existence or created; nullopt comes only when all three fail.
std::optional<std::filesystem::path> user_dir(const char* env_key, std::string_view fallback_name) {
  if (auto p = absolute_env(env_key)) return p;
  if (auto p = user_dirs_entry(env_key)) return p;
  if (auto h = home()) return *h / fallback_name;
  return std::nullopt;
}

// The standard call fails when the folder named by the environment doesn't exist or isn't a
// folder; /tmp then takes its place, so a path always comes back.
std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (ec || p.empty()) return "/tmp";
  return p;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder which) {
  switch (which) {
    case KnownFolder::roaming_app_data: return config_home();
    case KnownFolder::local_app_data: return data_home();
    case KnownFolder::documents: return user_dir("XDG_DOCUMENTS_DIR", "Documents");
    case KnownFolder::desktop: return user_dir("XDG_DESKTOP_DIR", "Desktop");
    case KnownFolder::downloads: return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
    case KnownFolder::pictures: return user_dir("XDG_PICTURES_DIR", "Pictures");
    case KnownFolder::videos: return user_dir("XDG_VIDEOS_DIR", "Videos");
    case KnownFolder::temp: return temp_dir();
    // Linux has no such folder, so one under the user's data folder stands for it.
    case KnownFolder::program_files: {
      if (auto d = data_home()) return *d / "velkrin-standin" / "Program Files";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Depends on XDG_CONFIG_HOME or, failing that, HOME; with neither usable it gives nullopt, which
// data_folder turns into no_home_folder.
std::optional<std::filesystem::path> config_folder() {
  auto base = known_folder(KnownFolder::roaming_app_data);
  if (!base) return std::nullopt;
  return *base / std::filesystem::path(std::string(kAppIdentifier));
}

// The same folder as config_folder, so settings and data lie together and XDG_DATA_HOME has no
// effect here.
std::expected<std::filesystem::path, FolderError> data_folder() {
  if (auto c = config_folder()) return *c;
  return std::unexpected(FolderError::no_home_folder);
}

std::optional<std::filesystem::path> private_temp_folder() { return std::nullopt; }

}  // namespace velkrin::platform
