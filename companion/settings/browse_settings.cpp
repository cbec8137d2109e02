/*
 * Loads and saves the shared folders and the watched folder as JSON, and works out which folder to
 * watch. Reading goes from the text through parse_json into field tables that fill the structs,
 * while writing builds the JSON tree by hand in a fixed order. The two directions share the word
 * table for what happens to a file afterwards, but not the key names, so a new setting has to be
 * added on both sides.
 */
#include "companion/settings/browse_settings.h"

#include <array>

#include <fmt/format.h>

#include "companion/settings/json_record.h"
#include "core/log/log.h"
#include "platform/folders.h"

namespace velkrin::companion {

// Declared ahead of the field tables that refer to these types, and defined after them because the
// definitions use the tables.
JsonResult json_read(const JsonNode& n, SharedFolder& out);
JsonResult json_read(const JsonNode& n, WatchSettings& out);
JsonResult json_read(const JsonNode& n, WatchAfter& out);

namespace {

// Used for both reading and writing, so the words survive a round trip. They are part of the file
// format: changing one makes the old word in saved files unknown.
constexpr std::array<std::pair<std::string_view, WatchAfter>, 3> kAfterWords{{
    {"move", WatchAfter::move},
    {"keep", WatchAfter::keep},
    {"delete", WatchAfter::remove},
}};

constexpr JsonField<SharedFolder> kSharedFields[] = {
    {"path", true, &json_member<&SharedFolder::path>},
    {"include_hidden", false, &json_member<&SharedFolder::include_hidden>},
};
constexpr JsonField<WatchSettings> kWatchFields[] = {
    {"enabled", false, &json_member<&WatchSettings::enabled>},
    {"folder", false, &json_member<&WatchSettings::folder>},
    {"after", false, &json_member<&WatchSettings::after>},
};
// These names must match the keys that browse_settings_to_json writes, or a saved value would not
// be found again.
constexpr JsonField<BrowseSettings> kBrowseSettingsFields[] = {
    {"shared", false, &json_member<&BrowseSettings::shared>},
    {"watch", false, &json_member<&BrowseSettings::watch>},
};

}  // namespace

JsonResult json_read(const JsonNode& n, SharedFolder& out) {
  return json_read_record<SharedFolder>(n, kSharedFields, out);
}
JsonResult json_read(const JsonNode& n, WatchSettings& out) {
  return json_read_record<WatchSettings>(n, kWatchFields, out);
}
JsonResult json_read(const JsonNode& n, WatchAfter& out) { return json_read_enum<WatchAfter>(n, kAfterWords, out); }

std::string_view watch_after_word(WatchAfter after) {
  for (const auto& [word, value] : kAfterWords) {
    if (value == after) return word;
  }
  // Reached only by a value missing from the table; the word written then reads back as move.
  return "move";
}

std::optional<WatchAfter> parse_watch_after(const JsonNode& node) {
  WatchAfter after{};
  if (!json_read(node, after)) return std::nullopt;
  return after;
}

// Takes both base folders as arguments, so the choice can be made without asking the system:
// documents if known, otherwise temp. It only builds the path and creates nothing.
std::filesystem::path default_watch_folder(const std::optional<std::filesystem::path>& documents,
                                           const std::filesystem::path& temp) {
  return (documents ? *documents : temp) / "Velkrin" / "Send to iPhone";
}

std::filesystem::path default_watch_folder() {
  return default_watch_folder(platform::known_folder(platform::KnownFolder::documents),
                              *platform::known_folder(platform::KnownFolder::temp));
}

// The default is worked out on every call and not stored, so it follows the documents folder if
// that moves.
std::filesystem::path effective_watch_folder(const WatchSettings& watch) {
  return watch.folder ? *watch.folder : default_watch_folder();
}

// Text that is not JSON and JSON that does not fit the record both give nullopt, so a half-filled
// struct never gets out.
std::optional<BrowseSettings> browse_settings_from_json(std::string_view text) {
  const auto root = parse_json(text);
  if (!root) return std::nullopt;
  BrowseSettings s;
  if (!json_read_record<BrowseSettings>(*root, kBrowseSettingsFields, s)) return std::nullopt;
  return s;
}

OrderedJson browse_settings_to_json(const BrowseSettings& s) {
  OrderedJson shared = OrderedJson::array();
  for (const auto& f : s.shared) {
    OrderedJson o = OrderedJson::object();
    o["path"] = json_path(f.path);
    o["include_hidden"] = f.include_hidden;
    shared.push_back(std::move(o));
  }
  OrderedJson watch = OrderedJson::object();
  watch["enabled"] = s.watch.enabled;
  // An explicit null keeps "no folder chosen" apart from a chosen path. Writing the default path
  // here would pin it.
  watch["folder"] = s.watch.folder ? json_path(*s.watch.folder) : OrderedJson(nullptr);
  watch["after"] = watch_after_word(s.watch.after);
  OrderedJson root = OrderedJson::object();
  root["shared"] = std::move(shared);
  root["watch"] = std::move(watch);
  return root;
}

BrowseSettings read_browse_settings(const std::filesystem::path& path) {
  return read_settings_file<BrowseSettings>(path, browse_settings_from_json);
}

std::expected<void, std::error_code> write_browse_settings(const std::filesystem::path& path,
                                                           const BrowseSettings& settings) {
  return save_json_file(path, browse_settings_to_json(settings), JsonLayout::pretty, SaveMethod::tmp_sibling);
}

}  // namespace velkrin::companion

namespace velkrin::companion {

// For callers that need only success or failure: the error's message goes to the log and its code
// is not passed on. Use write_browse_settings to get the code.
bool save_browse_settings(const std::filesystem::path& path, const BrowseSettings& settings) {
  if (auto r = write_browse_settings(path, settings); !r) {
    log::warn(fmt::format("browse settings not saved: {}", r.error().message()));
    return false;
  }
  return true;
}

}  // namespace velkrin::companion
