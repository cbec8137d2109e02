#pragma once
// Per-phone preferences (device-settings.json in the configuration folder):
// for now whether each phone may read the PC's clipboard.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "companion/settings/settings_file.h"

namespace velkrin::companion {

struct DevicePrefs {
  std::optional<bool> clipboard_read;  // nullopt: not set
  bool operator==(const DevicePrefs&) const = default;
};

struct DeviceSettings {
  std::map<std::string, DevicePrefs> devices;  // device id text -> prefs
  bool operator==(const DeviceSettings&) const = default;
};

// (device id text, allowed) for every phone whose permission is set, in id order.
using ClipboardPermissions = std::vector<std::pair<std::string, bool>>;

// nullopt when the text is broken.
std::optional<DeviceSettings> device_settings_from_json(std::string_view text);
// Missing or broken file: no preferences (read_settings_file).
DeviceSettings read_device_settings(const std::filesystem::path& path);
OrderedJson device_settings_to_json(const DeviceSettings& settings);
// Pretty, through the "json.tmp" sibling.
std::expected<void, std::error_code> write_device_settings(const std::filesystem::path& path,
                                                           const DeviceSettings& settings);

// Whether a phone may pull the PC's clipboard. Only an explicit yes allows it:
// a phone without an entry, or whose permission is not set, is refused.
bool clipboard_read_allowed(const DeviceSettings& settings, std::string_view device_id);
// The same rule over the host's copy of the permissions.
bool clipboard_read_allowed(const std::map<std::string, bool, std::less<>>& permissions, std::string_view device_id);

ClipboardPermissions clipboard_permissions(const DeviceSettings& settings);

// The preferences in memory with the file they are saved to. Each change and
// its save happen under one lock, so saves never interleave. A failed save is
// logged ("device settings not saved: ...") and the change stays in memory
// for the next save. Each change returns the permissions to hand the host.
// Any thread.
class DeviceSettingsStore {
 public:
  // Reads the file; without a path (no configuration folder) the preferences
  // live in memory only and nothing is ever written.
  explicit DeviceSettingsStore(std::optional<std::filesystem::path> path);

  DeviceSettingsStore(const DeviceSettingsStore&) = delete;
  DeviceSettingsStore& operator=(const DeviceSettingsStore&) = delete;

  // Sets the phone's permission (creating its entry) and saves. The caller
  // checks first that the phone is paired and not revoked.
  ClipboardPermissions set_clipboard_read(std::string_view device_id, bool allowed);
  // Drops every entry that is not a paired phone; saves only when one went.
  ClipboardPermissions retain_paired(const std::set<std::string, std::less<>>& paired_ids);
  // Drops one phone's entry; saves only when it had one.
  ClipboardPermissions remove(std::string_view device_id);

  DeviceSettings snapshot() const;
  ClipboardPermissions permissions() const;

 private:
  void save_locked();

  mutable std::mutex mutex_;
  const std::optional<std::filesystem::path> path_;
  DeviceSettings settings_;  // guarded by mutex_
};

}  // namespace velkrin::companion
