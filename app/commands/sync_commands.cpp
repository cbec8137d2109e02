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

}  // namespace

Answer sync_settings_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto store = running_sync_store(app);
  if (!store) return std::unexpected(store.error());
  return companion::sync_settings_to_json((*store)->sync_settings_snapshot()).dump();
}

Answer set_sync_settings_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const companion::SyncSettings bounded = companion::clamp_sync_settings(args.value<companion::SyncSettings>("settings"));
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
