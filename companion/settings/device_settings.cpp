/*
 * Reads, writes and holds the choices made for each device, keyed by device id. The free functions
 * convert between text, struct and permission list. The store loads the file once when
 * constructed; after that, each change is made in memory under its mutex, saved if needed, and
 * answered with the resulting permission list, so a caller gets a list that matches its own
 * change.
 */
#include "companion/settings/device_settings.h"

#include <fmt/format.h>

#include "companion/settings/json_record.h"
#include "core/log/log.h"

namespace velkrin::companion {

// Declared ahead of the tables, since reading the devices map needs a json_read for its values.
JsonResult json_read(const JsonNode& n, DevicePrefs& out);

namespace {

constexpr JsonField<DevicePrefs> kPrefsFields[] = {
    {"clipboard_read", false, &json_member<&DevicePrefs::clipboard_read>},
};
constexpr JsonField<DeviceSettings> kSettingsFields[] = {
    {"devices", false, &json_member<&DeviceSettings::devices>},
};

}  // namespace

JsonResult json_read(const JsonNode& n, DevicePrefs& out) {
  return json_read_record<DevicePrefs>(n, kPrefsFields, out);
}

std::optional<DeviceSettings> device_settings_from_json(std::string_view text) {
  const auto root = parse_json(text);
  if (!root) return std::nullopt;
  DeviceSettings s;
  // One bad device entry fails the whole text, not just that device.
  if (!json_read_record<DeviceSettings>(*root, kSettingsFields, s)) return std::nullopt;
  return s;
}

DeviceSettings read_device_settings(const std::filesystem::path& path) {
  return read_settings_file<DeviceSettings>(path, device_settings_from_json);
}

OrderedJson device_settings_to_json(const DeviceSettings& settings) {
  OrderedJson devices = OrderedJson::object();
  for (const auto& [id, prefs] : settings.devices) {
    OrderedJson p = OrderedJson::object();
    // An unset choice is left out, so the device is written as {} and stays distinct from one set
    // to false.
    if (prefs.clipboard_read) p["clipboard_read"] = *prefs.clipboard_read;
    devices[id] = std::move(p);
  }
  OrderedJson root = OrderedJson::object();
  root["devices"] = std::move(devices);
  return root;
}

std::expected<void, std::error_code> write_device_settings(const std::filesystem::path& path,
                                                           const DeviceSettings& settings) {
  return save_json_file(path, device_settings_to_json(settings), JsonLayout::pretty, SaveMethod::json_tmp_sibling);
}

bool clipboard_read_allowed(const DeviceSettings& settings, std::string_view device_id) {
  const auto it = settings.devices.find(std::string(device_id));
  // An unset choice compares unequal to true, so an unknown device and one without a choice are
  // both refused.
  return it != settings.devices.end() && it->second.clipboard_read == true;
}

// The same rule for a ready map of permissions: an absent id means no.
bool clipboard_read_allowed(const std::map<std::string, bool, std::less<>>& permissions, std::string_view device_id) {
  const auto it = permissions.find(device_id);
  return it != permissions.end() && it->second;
}

ClipboardPermissions clipboard_permissions(const DeviceSettings& settings) {
  ClipboardPermissions out;
  for (const auto& [id, prefs] : settings.devices) {
    // Devices without a choice are skipped, while an explicit false is passed on.
    if (prefs.clipboard_read) out.emplace_back(id, *prefs.clipboard_read);
  }
  return out;
}

DeviceSettingsStore::DeviceSettingsStore(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
  // Without a path the store starts empty and lives in memory only.
  if (path_) settings_ = read_device_settings(*path_);
}

// The caller must hold mutex_, which keeps settings_ steady during the write and stops two saves
// from overlapping. A failed write is only logged; the change stays in memory and goes out with
// the next save that works.
void DeviceSettingsStore::save_locked() {
  if (!path_) return;
  if (auto r = write_device_settings(*path_, settings_); !r) {
    log::warn(fmt::format("device settings not saved: {}", r.error().message()));
  }
}

ClipboardPermissions DeviceSettingsStore::set_clipboard_read(std::string_view device_id, bool allowed) {
  std::lock_guard lock(mutex_);
  // Creates the entry when the device is new.
  settings_.devices[std::string(device_id)].clipboard_read = allowed;
  save_locked();
  return clipboard_permissions(settings_);
}

ClipboardPermissions DeviceSettingsStore::retain_paired(const std::set<std::string, std::less<>>& paired_ids) {
  std::lock_guard lock(mutex_);
  // With A and B stored and only B paired, A is erased and the file saved once; a second call with
  // the same set drops nothing and writes nothing. An empty set removes every device.
  const auto dropped =
      std::erase_if(settings_.devices, [&](const auto& entry) { return !paired_ids.contains(entry.first); });
  if (dropped > 0) save_locked();
  return clipboard_permissions(settings_);
}

ClipboardPermissions DeviceSettingsStore::remove(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  // An unknown id erases nothing, so the file is not rewritten.
  if (settings_.devices.erase(std::string(device_id)) > 0) save_locked();
  return clipboard_permissions(settings_);
}

DeviceSettings DeviceSettingsStore::snapshot() const {
  // The lock covers the copy, so the caller never sees a half-made change.
  std::lock_guard lock(mutex_);
  return settings_;
}

ClipboardPermissions DeviceSettingsStore::permissions() const {
  std::lock_guard lock(mutex_);
  return clipboard_permissions(settings_);
}

}  // namespace velkrin::companion
