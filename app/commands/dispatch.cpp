#include "app/commands/dispatch.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>
#include <unordered_map>

#include "app/config/application_context.h"
#include "app/state/app_state.h"
#include "companion/catalog/catalog.h"
#include "host/service/server_info.h"

namespace velkrin::app {

namespace {

using Body = std::function<void(const platform::AppHandle&, platform::Invocation&)>;

void reject_key(platform::Invocation& inv, std::string_view key) {
  inv.responder->reject(nlohmann::json(companion::t(key)).dump());
}

Body answer(std::string json) {
  return [json = std::move(json)](const platform::AppHandle&, platform::Invocation& inv) { inv.responder->resolve(json); };
}

Body fails_with(std::string_view key) {
  return [key](const platform::AppHandle&, platform::Invocation& inv) { reject_key(inv, key); };
}

// ---- Bodies that need nothing but AppState -----------------------------------

void server_info(const platform::AppHandle& app, platform::Invocation& inv) {
  // The copy host start-up stored; null until then.
  const auto state = app.state<AppState>();
  const auto copy = state ? state->server_info_copy.get() : nullptr;
  if (!copy) return inv.responder->resolve("null");
  std::string out;
  host::serialize_server_info(*copy, out);
  inv.responder->resolve(std::move(out));
}

void settings(const platform::AppHandle& app, platform::Invocation& inv) {
  const auto s = app.state<AppState>()->app_settings.get();
  // The autostart entry's own state when the shell can tell it.
  const auto entry = app.runtime().autostart_enabled();
  nlohmann::ordered_json out;
  out["clipboard_watch"] = s.clipboard_watch;
  out["clipboard_autocopy"] = s.clipboard_autocopy;
  out["autostart"] = entry ? *entry : s.autostart;
  out["open_links_auto"] = s.open_links_auto;
  out["version"] = std::string(kVersion);
  inv.responder->resolve(out.dump());
}

void outbox(const platform::AppHandle& app, platform::Invocation& inv) {
  // The items' records come with the outbox; nothing can be queued before.
  if (app.state<AppState>()->outbox_queue.with([](const OutboxQueue& q) { return q.size(); }) == 0) {
    return inv.responder->resolve("[]");
  }
  reject_key(inv, "error.notReady");
}

void about(const platform::AppHandle&, platform::Invocation& inv) {
  nlohmann::ordered_json out;
  out["name"] = std::string(kProductName);
  out["version"] = std::string(kVersion);
  out["core_version"] = "0.2.6";
  inv.responder->resolve(out.dump());
}

const std::unordered_map<std::string_view, Body>& commands() {
  static const std::unordered_map<std::string_view, Body> table = [] {
    std::unordered_map<std::string_view, Body> t;
    t["about"] = about;
    t["server_info"] = server_info;
    t["settings"] = settings;
    t["outbox"] = outbox;
    // Answers before the host has started.
    for (auto name : {"peers", "edits", "stream_list"}) t[name] = answer("[]");
    for (auto name : {"stream_stop", "stop_edit"}) t[name] = answer("false");
    for (auto name : {"stream_keyframe", "close_pairing", "update_state"}) t[name] = answer("null");
    for (auto name : {"revoke_peer", "stream_record", "open_pairing", "backup_state", "set_backup_settings",
                      "update_fetch", "update_install", "reveal_edit", "stop_remote"}) {
      t[name] = fails_with("error.starting");
    }
    for (auto name : {"open_pending", "dismiss_open"}) t[name] = fails_with("error.notRunning");
    // Every other command of the front end, until its body exists.
    for (auto name :
         {"send_text", "copy_text", "send_clipboard", "third_party_notices", "stream_subscribe",
          "stream_unsubscribe", "mirror_window_set", "set_camera_prefs", "camera_state", "vcam_install",
          "set_clipboard_watch", "set_clipboard_autocopy", "set_autostart", "set_open_links_auto", "pairing_state",
          "set_clipboard_read", "open_logs", "ui_env", "pick_files", "reveal", "set_language",
          "open_backup_folder", "pick_backup_folder", "report_problem", "reveal_report", "retry_send",
          "notifications", "set_notify_settings", "mute_app", "notification_action", "clear_notifications",
          "retry_notifications", "open_bluetooth_settings", "sync_notes", "sync_clips", "sync_live", "note_new",
          "note_save_body", "note_set", "note_delete", "note_resolve", "note_keep_both", "note_copy",
          "note_save_file", "note_send_file", "clip_pin", "clip_delete", "clip_clear", "clip_copy", "clip_send",
          "sync_settings", "set_sync_settings", "browse_view", "share_pick", "share_folder", "unshare_folder",
          "set_share_hidden", "set_watch", "set_watch_after", "pick_watch_folder", "open_watch_folder",
          "remote_state", "set_remote_permission", "capture_request", "capture_cancel", "pick_capture_folder",
          "captures", "print_jobs", "capture_settings", "set_capture_settings", "reveal_capture"}) {
      t[name] = fails_with("error.notReady");
    }
    return t;
  }();
  return table;
}

}  // namespace

bool dispatch_command(const platform::AppHandle& app, platform::Invocation invocation) {
  const auto it = commands().find(invocation.command);
  if (it == commands().end()) return false;
  it->second(app, invocation);
  return true;
}

}  // namespace velkrin::app
