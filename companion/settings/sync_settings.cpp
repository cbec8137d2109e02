/*
 * Converts the clipboard-history settings to and from JSON, limits them to their ranges and names
 * their file. Reading runs the text through the field table over a default SyncSettings, and
 * writing builds the object by hand. Clamping is a separate step that neither reading nor writing
 * performs, so a caller that wants the ranges calls it itself.
 */
#include "companion/settings/sync_settings.h"

#include <algorithm>

#include "companion/settings/json_record.h"
#include "companion/settings/settings_names.h"

namespace velkrin::companion {

namespace {

// The row order is part of the format: a settings array is read by position, so a new field
// belongs at the end. The keys must match those in sync_settings_to_json.
constexpr JsonField<SyncSettings> kSyncSettingsFields[] = {
    {"record_pc_copies", false, &json_member<&SyncSettings::record_pc_copies>},
    {"ignore_private", false, &json_member<&SyncSettings::ignore_private>},
    {"exclude_apps", false, &json_member<&SyncSettings::exclude_apps>},
    {"max_items", false, &json_member<&SyncSettings::max_items>},
    {"max_days", false, &json_member<&SyncSettings::max_days>},
    {"image_cap_mib", false, &json_member<&SyncSettings::image_cap_mib>},
    {"history_hotkey", false, &json_member<&SyncSettings::history_hotkey>},
};

}  // namespace

SyncSettings clamp_sync_settings(SyncSettings s) {
  // For example, 0 days becomes 1 and 400 becomes 365.
  s.max_days = std::clamp<std::uint64_t>(s.max_days, 1, kSyncMaxDays);
  s.max_items = std::clamp<std::uint64_t>(s.max_items, kSyncMinItems, kSyncMaxItems);
  // Keeps the first 64 names. The size test matters, because resize would pad a shorter list with
  // empty names.
  if (s.exclude_apps.size() > kSyncMaxExcludedApps) s.exclude_apps.resize(kSyncMaxExcludedApps);
  return s;
}

std::optional<SyncSettings> sync_settings_from_json(std::string_view text) {
  const auto root = parse_json(text);
  if (!root) return std::nullopt;
  SyncSettings s;
  // Absent members keep the defaults already in s. On a failure s may be partly filled, so it is
  // dropped whole.
  if (!json_read_record<SyncSettings>(*root, kSyncSettingsFields, s)) return std::nullopt;
  return s;
}

OrderedJson sync_settings_to_json(const SyncSettings& s) {
  OrderedJson root = OrderedJson::object();
  root["record_pc_copies"] = s.record_pc_copies;
  root["ignore_private"] = s.ignore_private;
  root["exclude_apps"] = s.exclude_apps;
  root["max_items"] = s.max_items;
  root["max_days"] = s.max_days;
  root["image_cap_mib"] = s.image_cap_mib;
  root["history_hotkey"] = s.history_hotkey;
  return root;
}

std::filesystem::path sync_settings_path(const std::filesystem::path& data_folder) {
  return data_folder / kSyncFolder / kSyncSettingsFile;
}

SyncSettings read_sync_settings(const std::filesystem::path& path) {
  return read_settings_file<SyncSettings>(path, sync_settings_from_json);
}

std::expected<void, std::error_code> write_sync_settings(const std::filesystem::path& path,
                                                         const SyncSettings& settings) {
  return save_json_file(path, sync_settings_to_json(settings), JsonLayout::pretty, SaveMethod::atomic);
}

}  // namespace velkrin::companion
