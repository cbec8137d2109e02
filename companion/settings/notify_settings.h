#pragma once
// The phone-notification settings (notify.json in the configuration folder):
// whether the Bluetooth notification client runs, whether it shows toasts,
// whether previews are hidden, and the phone apps whose notifications are
// muted. An absent member keeps its default.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <expected>
#include <filesystem>
#include <system_error>

#include "companion/settings/settings_file.h"

namespace velkrin::companion {

struct NotifySettings {
  bool enabled = true;
  bool toasts = true;
  bool hide_previews = false;
  std::set<std::string> muted_apps;  // app ids, sorted, each once
  bool operator==(const NotifySettings&) const = default;
};

// The record as notify.json and the notifications view hold it: enabled,
// toasts, hide_previews, muted_apps (ascending).
OrderedJson notify_settings_to_json(const NotifySettings& settings);
// Writes notify.json (two-space indent; enabled, toasts, hide_previews,
// muted_apps ascending) through "notify.json.tmp" and a rename.
std::expected<void, std::error_code> save_notify_settings_file(const std::filesystem::path& path,
                                                               const NotifySettings& settings);

// nullopt when the text is not JSON or does not fit the record.
std::optional<NotifySettings> notify_settings_from_json(std::string_view text);
// A missing, unreadable or broken file gives the defaults
// (read_settings_file). Never fails.
NotifySettings read_notify_settings(const std::filesystem::path& path);

}  // namespace velkrin::companion
