// sync_settings and set_sync_settings: the clipboard-history settings the
// host keeps in memory and in the sync folder's settings.json.
#include "app/bridge/host_access.h"
#include "app/clipboard/clipboard_monitor.h"
#include "app/commands/command_bodies.h"
#include "companion/catalog/catalog.h"
#include "companion/settings/sync_settings.h"
#include "host/service/host.h"

namespace velkrin::app {

namespace {

// The running host's sync store, or the "still starting" text.
std::expected<std::shared_ptr<host::SyncStore>, std::string> running_sync_store(const platform::AppHandle& app) {
  const auto host = running_host(app);
  if (!host || !host->sync) return std::unexpected(companion::t("sync.notStarted"));
  return host->sync;
}

companion::SyncSettings settings_of(const nlohmann::json& j) {
  companion::SyncSettings s;
  if (!j.is_object()) return s;
  if (j.contains("record_pc_copies")) s.record_pc_copies = j["record_pc_copies"].get<bool>();
  if (j.contains("ignore_private")) s.ignore_private = j["ignore_private"].get<bool>();
  if (j.contains("exclude_apps")) s.exclude_apps = j["exclude_apps"].get<std::vector<std::string>>();
  if (j.contains("max_items")) s.max_items = j["max_items"].get<std::uint64_t>();
  if (j.contains("max_days")) s.max_days = j["max_days"].get<std::uint64_t>();
  if (j.contains("image_cap_mib")) s.image_cap_mib = j["image_cap_mib"].get<std::uint64_t>();
  if (j.contains("history_hotkey")) s.history_hotkey = j["history_hotkey"].get<bool>();
  return s;
}

}  // namespace

Answer sync_settings_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto store = running_sync_store(app);
  if (!store) return std::unexpected(store.error());
  return companion::sync_settings_to_json((*store)->sync_settings_snapshot()).dump();
}

Answer set_sync_settings_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const companion::SyncSettings bounded = companion::clamp_sync_settings(settings_of(args["settings"]));
  const auto store = running_sync_store(app);
  if (!store) return std::unexpected(store.error());
  // The file first: a failed write leaves the settings in force as they were.
  if (auto written = companion::write_sync_settings((*store)->settings_path, bounded); !written) {
    return std::unexpected(written.error().message());
  }
  (*store)->replace_settings(bounded);
  register_history_hotkey(app, bounded.history_hotkey);
  // Smaller limits take effect at once.
  (*store)->prune_clip_history();
  return companion::sync_settings_to_json(bounded).dump();
}

}  // namespace velkrin::app
