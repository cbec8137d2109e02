#pragma once
// Shared-folder and watched-folder settings (browse-settings.json in the
// configuration folder).
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "companion/settings/json_node.h"
#include "companion/settings/settings_file.h"

namespace velkrin::companion {

struct SharedFolder {
  std::filesystem::path path;
  bool include_hidden = false;
  bool operator==(const SharedFolder&) const = default;
};

// What happens to a watched item once it was sent: moved into "Sent", kept
// (and recorded in watch-sent.json), or deleted.
enum class WatchAfter { move, keep, remove };

struct WatchSettings {
  bool enabled = false;
  std::optional<std::filesystem::path> folder;  // nullopt: the default watched folder
  WatchAfter after = WatchAfter::move;
  bool operator==(const WatchSettings&) const = default;
};

struct BrowseSettings {
  std::vector<SharedFolder> shared;  // in the order the user added them
  WatchSettings watch;
  bool operator==(const BrowseSettings&) const = default;
};

std::string_view watch_after_word(WatchAfter after);  // "move", "keep", "delete"
// "move", "keep" or "delete" (also as {"keep": null}); nullopt for anything else.
std::optional<WatchAfter> parse_watch_after(const JsonNode& node);

// "Send to iPhone" in the "Velkrin" folder of Documents (of the temporary
// folder when there is no Documents folder).
std::filesystem::path default_watch_folder(const std::optional<std::filesystem::path>& documents,
                                           const std::filesystem::path& temp);
// The same from the platform's known folders.
std::filesystem::path default_watch_folder();
// The configured folder, else the default one.
std::filesystem::path effective_watch_folder(const WatchSettings& watch);

// nullopt when the text is broken.
std::optional<BrowseSettings> browse_settings_from_json(std::string_view text);
OrderedJson browse_settings_to_json(const BrowseSettings& settings);
// Missing or broken: no shared folders, watching off (a broken file is set
// aside as damaged: read_settings_file).
BrowseSettings read_browse_settings(const std::filesystem::path& path);
// Pretty, through the "tmp" sibling (browse-settings.tmp).
std::expected<void, std::error_code> write_browse_settings(const std::filesystem::path& path,
                                                           const BrowseSettings& settings);
// write_browse_settings for the shared-folder and watched-folder commands: a
// failure is logged ("browse settings not saved: ...") and the change stays
// in memory. Returns whether the file was written. Call under the watch
// state's lock so saves never interleave.
bool save_browse_settings(const std::filesystem::path& path, const BrowseSettings& settings);

}  // namespace velkrin::companion
