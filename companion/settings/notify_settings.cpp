/*
 * Turns the notification settings into JSON and back, and loads and saves their file. Reading goes
 * through a private record whose defaults stand for absent members; one wrong member rejects the
 * whole text, so no half-read settings get out.
 */
#include "companion/settings/notify_settings.h"

#include <vector>

#include "companion/settings/json_record.h"
#include "companion/settings/settings_file.h"

namespace velkrin::companion {

namespace {

// These defaults must match those of NotifySettings, or {} would read differently from a missing
// file.
struct NotifyRecord {
  bool enabled = true;
  bool toasts = true;
  bool hide_previews = false;
  std::vector<std::string> muted_apps;
};

// The order matters for the array form: [false, true] sets enabled to false and toasts to true.
constexpr JsonField<NotifyRecord> kNotifySettingsFields[] = {
    {"enabled", false, &json_member<&NotifyRecord::enabled>},
    {"toasts", false, &json_member<&NotifyRecord::toasts>},
    {"hide_previews", false, &json_member<&NotifyRecord::hide_previews>},
    {"muted_apps", false, &json_member<&NotifyRecord::muted_apps>},
};

}  // namespace

std::optional<NotifySettings> notify_settings_from_json(std::string_view text) {
  const auto root = parse_json(text);
  if (!root) return std::nullopt;
  NotifyRecord r;
  if (!json_read_record<NotifyRecord>(*root, kNotifySettingsFields, r)) return std::nullopt;
  // Building the set from the vector sorts the muted apps and drops repeats.
  return NotifySettings{r.enabled, r.toasts, r.hide_previews, {r.muted_apps.begin(), r.muted_apps.end()}};
}

OrderedJson notify_settings_to_json(const NotifySettings& settings) {
  OrderedJson j;
  j["enabled"] = settings.enabled;
  j["toasts"] = settings.toasts;
  j["hide_previews"] = settings.hide_previews;
  j["muted_apps"] = settings.muted_apps;  // a std::set: ascending
  return j;
}

std::expected<void, std::error_code> save_notify_settings_file(const std::filesystem::path& path,
                                                               const NotifySettings& settings) {
  return save_json_file(path, notify_settings_to_json(settings), JsonLayout::pretty, SaveMethod::json_tmp_sibling);
}

NotifySettings read_notify_settings(const std::filesystem::path& path) {
  return read_settings_file<NotifySettings>(path, notify_settings_from_json);
}

}  // namespace velkrin::companion
