/*
 * Turns what the system reports at start-up, where a folder or variable may be absent, into the
 * name and paths of a HostConfig, with a fallback for each absent input. The folder functions only
 * join paths: they neither create a folder nor check that it exists.
 */
#include "host/service/host_config.h"

#include "host/update/update_key.h"
#include "platform/path_text.h"

namespace velkrin::host {

// Fields not assigned here keep their initialisers from HostConfig: the ports and bind address get
// their constants, while the name and the optional folders stay empty until start-up fills them
// in.
HostConfig default_host_config(const std::filesystem::path& data_dir) {
  HostConfig config;
  config.data_dir = data_dir;
  config.inbox_dir = data_dir / "inbox";
  config.update_public_key = std::string(built_in_update_key());
  return config;
}

std::string host_name_from(std::optional<std::string_view> computer_name) {
  if (computer_name && !computer_name->empty()) return std::string(*computer_name);
  return std::string(kDefaultPcName);
}

std::filesystem::path inbox_dir_for(const std::optional<std::filesystem::path>& downloads,
                                    const std::filesystem::path& data_dir) {
  return downloads ? *downloads / "Velkrin" : data_dir / "inbox";
}

std::filesystem::path editing_dir_for(const std::optional<std::filesystem::path>& documents,
                                      const std::filesystem::path& data_dir) {
  return documents ? *documents / "Velkrin" / "Editing" : data_dir / "Editing";
}

std::filesystem::path captures_dir_for(const std::optional<std::filesystem::path>& pictures,
                                       const std::filesystem::path& temp) {
  // The parentheses are needed because / binds tighter than ?:. Without them "Velkrin" would be
  // joined to temp alone, and captures would land directly in the Pictures folder.
  return (pictures ? *pictures : temp) / "Velkrin";
}

std::filesystem::path pictures_dir_for(const std::optional<std::filesystem::path>& known_pictures,
                                       std::optional<std::string_view> user_profile,
                                       std::optional<std::string_view> home) {
  // Returned as it is, with no "Pictures" added: "/k/Pics" stays "/k/Pics".
  if (known_pictures) return *known_pictures;
  std::filesystem::path base = user_profile ? platform::path_from_utf8(*user_profile)
                               : home       ? platform::path_from_utf8(*home)
                                            : std::filesystem::path(".");
  return base / "Pictures";
}

}  // namespace velkrin::host
