#pragma once
// The phone-notification settings (notify.json in the configuration folder):
// whether the Bluetooth notification client runs, whether it shows toasts,
// whether previews are hidden, and the phone apps whose notifications are
// muted. An absent member keeps its default.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <filesystem>

namespace velkrin::companion {

struct NotifySettings {
  bool enabled = true;
  bool toasts = true;
  bool hide_previews = false;
  std::set<std::string> muted_apps;  // app ids, sorted, each once
  bool operator==(const NotifySettings&) const = default;
};

// nullopt when the text is not JSON or does not fit the record.
std::optional<NotifySettings> notify_settings_from_json(std::string_view text);
// A missing, unreadable or broken file gives the defaults. Never fails.
NotifySettings read_notify_settings(const std::filesystem::path& path);

}  // namespace velkrin::companion
