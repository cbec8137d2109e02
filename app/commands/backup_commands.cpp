/*
 * Builds the backup state object for the page and carries out its requests to change, open or
 * choose the backup folder. The commands work on a copy of the settings taken under the host's
 * backup_mutex, so that lock is not held during a dialog, a folder lookup or a disk write. New
 * settings go through save_backup_settings, file first and host second, so a failed write leaves
 * the running settings as they were. After a successful change the state object is built afresh
 * from the host, then answered or sent as an event.
 */
#include "app/commands/backup_commands.h"

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_hooks.h"
#include "app/bridge/host_access.h"
#include "app/commands/folder_commands.h"
#include "companion/catalog/catalog.h"
#include "core/log/log.h"
#include "host/backup/backup_service.h"
#include "host/service/host.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace velkrin::app {

namespace {

// The event that carries the new state object after a folder is picked, since that command itself
// answers just null.
constexpr std::string_view kBackupEvent = "velkrin://backup";

// Compact JSON. Bytes that are not valid UTF-8, as a phone or folder name may hold, become the
// replacement character; the default handler would throw.
std::string dump(const companion::OrderedJson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct HostBackup {
  companion::BackupSettings settings;
  std::filesystem::path pictures;
};

// Copies both values under one lock so they belong together; the copies are made before the lock
// is released, and callers then work without it.
HostBackup backup_snapshot(host::Host& host) {
  std::lock_guard lock(host.backup_mutex);
  return {host.backup_settings, host.pictures_dir};
}

// None when the configuration folder cannot be resolved; the callers then pass an empty path, and
// the settings change in memory without being stored.
std::optional<std::filesystem::path> settings_path(const platform::AppHandle& app) {
  const auto dir = app.runtime().app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "backup-settings.json";
}

}  // namespace

std::string backup_state_json(host::Host& host) {
  const auto [settings, pictures] = backup_snapshot(host);
  const auto base = host::backup::backup_folder_path(settings, pictures);
  const auto free = host::backup::free_disk_space(base);
  companion::OrderedJson phones = companion::OrderedJson::array();
  // A host without a backup service still gets a complete state object, with an empty phones
  // array.
  if (host.backup) {
    for (const auto& row : host.backup->phones(base)) {
      companion::OrderedJson p = companion::OrderedJson::object();
      p["phone"] = row.phone;
      p["folder"] = platform::path_utf8(row.folder);
      p["items"] = row.items;
      p["bytes"] = row.bytes;
      // No recorded time is sent as null, which the page can tell apart from a time of 0.
      p["last_ms"] = row.last_ms ? companion::OrderedJson(*row.last_ms) : companion::OrderedJson(nullptr);
      p["running"] = row.running;
      p["sent_this_run"] = row.sent_this_run;
      phones.push_back(std::move(p));
    }
  }
  companion::OrderedJson state = companion::OrderedJson::object();
  state["settings"] = companion::backup_settings_to_json(settings);
  state["folder"] = platform::path_utf8(base);
  state["free"] = free ? companion::OrderedJson(*free) : companion::OrderedJson(nullptr);
  state["phones"] = std::move(phones);
  return dump(state);
}

std::expected<void, std::string> save_backup_settings(host::Host& host, const std::filesystem::path& path,
                                                      const companion::BackupSettings& settings) {
  if (!path.empty()) {
    if (auto written = companion::write_backup_settings(path, settings); !written) {
      return std::unexpected(written.error().message());
    }
  }
  // Taken after the file is written, so readers of the settings do not wait for the disk.
  std::lock_guard lock(host.backup_mutex);
  host.backup_settings = settings;
  return {};
}

Answer backup_state_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto host = running_host(app);
  if (!host) return std::unexpected(companion::t("error.starting"));
  return backup_state_json(*host);
}

Answer set_backup_settings_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto host = running_host(app);
  if (!host) return std::unexpected(companion::t("error.starting"));
  // Null when the key was not decoded or holds another type.
  const auto* settings = args.get<companion::BackupSettings>("settings");
  if (!settings) return std::unexpected(std::string("bad settings"));
  const auto path = settings_path(app);
  if (auto saved = save_backup_settings(*host, path.value_or(std::filesystem::path()), *settings); !saved) {
    return std::unexpected(saved.error());
  }
  return backup_state_json(*host);
}

Answer open_backup_folder_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto host = running_host(app);
  if (!host) return std::unexpected(companion::t("error.starting"));
  const auto [settings, pictures] = backup_snapshot(*host);
  const auto base = host::backup::backup_folder_path(settings, pictures);
  auto& files = platform::real_file_system();
  const auto chosen = args.opt_text("path");
  if (!chosen) {
    // The folder may not exist before the first backup, so it is made before it is shown.
    if (auto made = files.create_folders(base); !made) return std::unexpected(made.error().message());
    if (auto opened = open_in_explorer(app, base); !opened) return std::unexpected(opened.error());
    return std::string("null");
  }
  const auto path = platform::path_from_utf8(*chosen);
  // Only the folder itself or one phone's folder directly in it; no "..",
  // no deeper folder, no file.
  const auto info = files.info(path, platform::Links::follow);
  bool named_ok = path.is_absolute();
  // The parent comparison below is by text alone: for the base /b, the path /b/.. has the parent
  // /b yet leads to /. Refusing dot parts closes that gap.
  for (const auto& part : path) named_ok = named_ok && part != ".." && part != ".";
  if (!named_ok || path.parent_path() != base || !info || info->kind != platform::EntryKind::folder) {
    return std::unexpected(companion::t("error.notBackupFolder"));
  }
  if (auto opened = open_in_explorer(app, path); !opened) return std::unexpected(opened.error());
  return std::string("null");
}

// Waits for the dialog: runs off the main thread. A dialog that cannot open
// (Linux) is answered as the page's error, for the user to read.
Answer pick_backup_folder_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto picked = pick_folder_dialog(app, companion::t("dialog.backupFolder"));
  // Two levels of result: an error means the dialog did not open, an empty value that nothing was
  // chosen, which changes nothing and answers null.
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::string("null");
  const auto host = running_host(app);
  if (!host) return std::string("null");
  // Read after the dialog has closed, so settings changed while it was open are kept and just the
  // folder is replaced.
  auto settings = backup_snapshot(*host).settings;
  settings.folder = platform::path_utf8(**picked);
  const auto path = settings_path(app);
  if (auto saved = save_backup_settings(*host, path.value_or(std::filesystem::path()), settings); !saved) {
    // The user chose a folder and is waiting to see it taken: say why not.
    log::warn("backup folder not saved", {{"error", saved.error()}});
    return std::unexpected(saved.error());
  }
  (void)app.runtime().emit(kBackupEvent, backup_state_json(*host));
  return std::string("null");
}

}  // namespace velkrin::app
