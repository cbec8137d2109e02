// peers, set_clipboard_read, open_logs, ui_env, pick_files, reveal and
// set_language.
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/bridge/bridge_hooks.h"
#include "app/bridge/host_access.h"
#include "app/bridge/host_event_bridge.h"
#include "app/commands/command_bodies.h"
#include "app/outbox/outbox.h"
#include "app/setup/damaged_settings_notice.h"
#include "app/setup/start_host_task.h"
#include "app/state/app_state.h"
#include "app/window/window_events.h"
#include "companion/catalog/catalog.h"
#include "companion/catalog/locale_negotiation.h"
#include "companion/files/containment.h"
#include "companion/settings/damaged_settings.h"
#include "core/encoding/encoding.h"
#include "core/log/log.h"
#include "core/pairing/security_words.h"
#include "host/links/links.h"
#include "host/service/host.h"
#include "host/service/peers.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/system_languages.h"

namespace velkrin::app {

namespace {

// Gives 0 when the hooks are not in the app state or carry no build reader. os_version_label takes
// 0 to mean an unknown build, so callers need no separate error path.
std::uint32_t build_number(const platform::AppHandle& app) {
  const auto hooks = app.state<BridgeHooks>();
  return hooks && hooks->windows_build_number ? hooks->windows_build_number() : 0;
}

}  // namespace

// Derives the label and feature flags from the build number alone. Build 22000 gives "Windows 11 ·
// build 22000" with mica and virtual_camera set and no notes; 19045 gives the Windows 10 label,
// both flags off and one note. An unknown build, 0, gives plain "Windows", every flag false and no
// notes.
OsVersionLabel os_version_label(std::uint32_t build) {
  OsVersionLabel out;
  out.build = build;
  if (build == 0) {
    out.label = "Windows";
  } else {
    out.label = std::string(build >= 22000 ? "Windows 11" : "Windows 10") + " \u00b7 build " + std::to_string(build);
  }
  out.mica = build >= 22000;
  out.virtual_camera = build >= 22000;
  // The lower bound keeps the unknown build 0 from being reported as untested. 19044 is the last
  // build that counts as untested; 19045 does not.
  out.untested = build >= 1 && build <= 19044;
  // Covers the known builds below the 22000 threshold used for virtual_camera, so the note and
  // that flag cannot disagree. Build 0 gets no note although its flag is also off.
  if (build >= 1 && build <= 21999) out.notes.push_back("about.osNoVirtualCamera");
  return out;
}

// Joins several snapshots by device id: connected peers, link kinds, paired devices, phones seen
// lately and saved preferences. The paired list decides the rows, so a nearby phone that is not in
// it never appears, while a revoked device stays listed with its flag set. Until the host runs,
// the answer is an empty array rather than an error.
Answer peers_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto host = running_host(app);
  if (!host) return std::string("[]");
  const auto connected = host::connected_peers(*host);
  const std::set<std::string> connected_set(connected.begin(), connected.end());

  std::map<std::string, std::string> links;
  {
    // Lock order is live_mutex first, then the link_mutex of each entry; code that needs both must
    // keep it or risk a deadlock. Copying the link kinds out lets both locks go before the
    // settings and JSON work below.
    std::lock_guard lock(host->tables.live_mutex);
    for (const auto& [id, live] : host->tables.live) {
      std::lock_guard link_lock(live->link_mutex);
      links[id] = live->link_kind;
    }
  }
  auto devices = host::paired_devices(*host);
  std::set<std::string> nearby;
  {
    // The steady clock keeps freshness independent of changes to the system time. An entry stamped
    // after this reading but before the lock is taken gives a negative age and still counts as
    // fresh.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(host->tables.nearby_mutex);
    for (const auto& [id, phone] : host->tables.nearby) {
      if (now - phone.seen < host::kNearbyFresh) nearby.insert(id);
    }
  }
  // Nearby is kept for phones that could connect but have not, so a row never shows both connected
  // and nearby, and a revoked device never shows as nearby.
  for (const auto& d : devices) {
    if (d.revoked || connected_set.contains(d.device_id)) nearby.erase(d.device_id);
  }
  std::set<std::string> live_paired;
  for (const auto& d : devices) {
    if (!d.revoked) live_paired.insert(d.device_id);
  }

  // Preferences of phones that are no longer paired go away, saved once.
  const auto state = app.state<AppState>();
  // Revoked devices are missing from live_paired too, so their preferences go along with those of
  // removed ones. Saving and pushing happen only when something was erased, which keeps a plain
  // listing from writing the file each time. The callback returns a copy, and the rows below read
  // that copy.
  const auto prefs = state->device_settings.with([&](companion::DeviceSettings& s) {
    const auto removed = std::erase_if(s.devices, [&](const auto& kv) { return !live_paired.contains(kv.first); });
    if (removed > 0) {
      save_device_settings(app, s);
      push_device_settings(app, s);
    }
    return s;
  });

  // Read a second time because a pairing can be revoked or removed while the steps above run. The
  // rows still come from the first list, but security words are given only to devices that this
  // later list also shows as paired.
  const auto fresh = host::paired_devices(*host);
  const auto& own = host->session_settings().static_public;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json j;
    j["device_id"] = d.device_id;
    j["name"] = d.name;
    j["paired_at_ms"] = d.paired_at_ms;
    j["last_seen_ms"] = d.last_seen_ms;
    j["revoked"] = d.revoked;
    j["connected"] = connected_set.contains(d.device_id);
    j["security_words"] = nullptr;
    const bool still_paired = std::any_of(fresh.begin(), fresh.end(), [&](const identity::TrustedDevice& f) {
      return f.device_id == d.device_id && !f.revoked;
    });
    if (still_paired) {
      // The fixed-size spans below require exactly 32 bytes, which is 64 hex digits in static_pk.
      // A key that does not decode or has another length leaves security_words null instead of
      // failing the whole list.
      if (const auto key = encoding::hex_decode(d.static_pk); key && key->size() == 32) {
        const auto words = pairing::security_words(std::span<const std::uint8_t, 32>(own.data(), 32),
                                                   std::span<const std::uint8_t, 32>(key->data(), 32));
        j["security_words"] = nlohmann::ordered_json::array();
        for (const auto w : words) j["security_words"].push_back(std::string(w));
      }
    }
    const auto pref = prefs.devices.find(d.device_id);
    // A phone without saved preferences, or with the value unset, reads as not allowed.
    j["clipboard_read"] = pref != prefs.devices.end() && pref->second.clipboard_read.value_or(false);
    const auto link = links.find(d.device_id);
    // The live table is read after the connected list, so it can hold an entry for a phone that
    // list lacks. Requiring connected keeps such a row from naming a link.
    j["link"] = link != links.end() && j["connected"].get<bool>() ? nlohmann::ordered_json(link->second)
                                                                  : nlohmann::ordered_json(nullptr);
    j["nearby"] = nearby.contains(d.device_id);
    out.push_back(std::move(j));
  }
  return out.dump();
}

// Accepts only a device that is paired and not revoked. This matters because the index operator
// below creates a missing entry, so an unknown id would otherwise add preferences that
// peers_command later erases. The answer is read back from the settings after the change.
Answer set_clipboard_read_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto host = running_host(app);
  if (!host) return std::unexpected(companion::t("error.starting"));
  const std::string id = args.text("deviceId");
  const bool allowed = args.flag("allowed");
  const auto devices = host::paired_devices(*host);
  const bool paired = std::any_of(devices.begin(), devices.end(),
                                  [&](const identity::TrustedDevice& d) { return d.device_id == id && !d.revoked; });
  if (!paired) return std::unexpected(companion::t("error.notPaired"));
  const bool now = app.state<AppState>()->device_settings.with([&](companion::DeviceSettings& s) {
    s.devices[id].clipboard_read = allowed;
    save_device_settings(app, s);
    push_device_settings(app, s);
    return s.devices[id].clipboard_read.value_or(false);
  });
  return std::string(now ? "true" : "false");
}

Answer open_logs_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto dir = app.state<AppState>()->log_dir.get();
  if (auto opened = open_in_explorer(app, dir); !opened) return std::unexpected(opened.error());
  // The path goes back as a JSON string. The replace handler turns invalid UTF-8 into a
  // replacement character, where the default handler would throw.
  return nlohmann::json(platform::path_utf8(dir)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Needs no running host, so it can answer while the start is pending or has failed. The build and
// mica values appear both at the top level and inside "os", and both copies come from the same
// label result. A null "language" means no choice is saved.
Answer ui_env_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto os = os_version_label(build_number(app));
  const auto addresses = host::local_addresses();
  const bool hotspot = !host::on_iphone_hotspot(addresses, 0).empty();
  const auto languages = platform::preferred_ui_languages();
  const auto saved = app.state<AppState>()->saved_language.get();
  nlohmann::ordered_json out;
  out["os_build"] = os.build;
  out["mica"] = os.mica;
  out["hotspot"] = hotspot;
  out["file_dialogs"] = app.runtime().has_file_dialogs();
  nlohmann::ordered_json o;
  o["build"] = os.build;
  o["label"] = os.label;
  o["mica"] = os.mica;
  o["virtual_camera"] = os.virtual_camera;
  o["untested"] = os.untested;
  o["notes"] = os.notes;
  out["os"] = std::move(o);
  out["languages"] = languages;
  out["language"] = saved ? nlohmann::ordered_json(*saved) : nlohmann::ordered_json(nullptr);
  // What went wrong before the page could listen: a failed host start and
  // settings files found damaged.
  const auto failure = app.state<AppState>()->start_failure.get();
  out["start_failure"] = failure ? start_failure_json(*failure) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json damaged = nlohmann::ordered_json::array();
  for (const auto& d : companion::damaged_settings_files()) damaged.push_back(damaged_settings_json(d));
  out["damaged_files"] = std::move(damaged);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The answer carries no selection: the callback passes each chosen path to spawn_delivery as a
// delivery of its own. It captures the app handle by value, so it does not depend on this call's
// reference.
Answer pick_files_command(const platform::AppHandle& app, const DecodedArgs&) {
  platform::FileDialog dialog;
  dialog.title = companion::t("dialog.pickFiles");
  dialog.multiple = true;
  // A shell without dialogs of its own says so: the pages are told to offer
  // the browser's chooser, whose files come back as dropped files.
  app.runtime().pick_paths(std::move(dialog), [app](auto result) {
    if (!result) {
      if (result.error().kind == platform::ShellErrorKind::unsupported) {
        (void)app.runtime().emit("velkrin://pick-in-browser", "null");
      }
      return;
    }
    // An empty optional is a dialog that ended without a selection, which is not an error and
    // sends nothing.
    if (!*result) return;
    for (const auto& path : **result) {
      // A relative path would depend on the process's current folder, so it is skipped; the
      // remaining paths are still sent.
      if (path.empty() || !path.is_absolute()) continue;
      spawn_delivery(app, OutboxFile{platform::path_utf8(path)});
    }
  });
  return std::string("null");
}

// Shared by reveal_command and the notification action. Without a path it creates the inbox if
// needed and opens it. With one it opens the folder holding the file, not the file: for inbox
// C:\in, the path C:\in\a\b.txt opens C:\in\a. The file itself is not looked up, so its folder
// opens even if the file is gone.
std::expected<void, std::string> reveal_received(const platform::AppHandle& app, std::optional<std::string> chosen) {
  const auto state = app.state<AppState>();
  const auto info = state ? state->server_info_copy.get() : nullptr;
  if (!info || info->inbox_dir.empty()) return std::unexpected(companion::t("error.starting"));
  const std::filesystem::path inbox = info->inbox_dir;
  if (!chosen) {
    if (auto r = platform::real_file_system().create_folders(inbox); !r) return std::unexpected(r.error().message());
    return open_in_explorer(app, inbox);
  }
  const auto path = platform::path_from_utf8(*chosen);
  const auto parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(companion::t("reveal.outside"));
  const auto verdict = companion::resolve_inside_root(inbox, parent);
  if (verdict != companion::Containment::inside) {
    std::string text;
    companion::reveal_error_text(verdict, text, [](std::string_view key) { return companion::t(key); });
    return std::unexpected(text);
  }
  if (parent.lexically_normal() == inbox.lexically_normal()) return open_in_explorer(app, inbox);
  // Examines the entry itself instead of following a link, so a parent that is missing, unreadable
  // or not reported as a folder ends here and Explorer is not started.
  const auto look = platform::real_file_system().look_no_follow(parent);
  if (!look || look->kind != platform::EntryKind::folder) return std::unexpected(companion::t("reveal.missing"));
  return open_in_explorer(app, parent);
}

Answer reveal_command(const platform::AppHandle& app, const DecodedArgs& args) {
  if (auto shown = reveal_received(app, args.opt_text("path")); !shown) return std::unexpected(shown.error());
  return std::string("null");
}

// The callback holds only a weak reference because the runtime itself keeps the callback; a strong
// one would form a cycle and keep the runtime alive. If the runtime is already gone, the click is
// ignored.
void set_up_received_file_toasts(const platform::AppHandle& app) {
  (void)app.runtime().register_action_types(
      {platform::NotificationActionType{std::string(kReceivedFileAction), {{"reveal", companion::t("action.showInFolder")}}}});
  app.runtime().on_notification_action([weak = app.weak()](const platform::NotificationAction& action) {
    const auto runtime = weak.lock();
    if (!runtime || action.action_type != kReceivedFileAction || !action.data) return;
    // With exceptions turned off, malformed text yields a discarded value, which the object check
    // below rejects. Such a click does nothing, not even open the main window.
    const auto data = nlohmann::json::parse(*action.data, nullptr, false);
    if (!data.is_object()) return;
    const auto path = data.find("velkrin_received_path");
    if (path == data.end() || !path->is_string()) return;
    const platform::AppHandle handle(runtime);
    // Only inside the inbox, as the page's "Show in folder"; anything else
    // (the file moved away) opens the main window instead.
    if (auto shown = reveal_received(handle, path->get<std::string>()); !shown) {
      log::info("show in folder from the notification: " + shown.error());
      show_main_window(handle);
    }
  });
}

// Applies the choice in memory, tries to save it, then switches the locale. A failed save is only
// logged, so the new language still holds for this run. The answer is the negotiated locale, which
// need not equal the requested text.
Answer set_language_command(const platform::AppHandle& app, const DecodedArgs& args) {
  std::optional<std::string> choice;
  // A missing and an empty language both mean no explicit choice. The stored value is then cleared
  // and negotiation has only the system languages to go by.
  if (auto language = args.opt_text("language"); language && !language->empty()) choice = std::move(language);
  app.state<AppState>()->saved_language.set(choice);

  std::string failure;
  if (const auto dir = app.runtime().app_config_dir()) {
    nlohmann::json file;
    // Clearing the choice writes an explicit null, which overwrites an earlier language in the
    // file.
    file["language"] = choice ? nlohmann::json(*choice) : nlohmann::json(nullptr);
    const std::string text = file.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto& fs = platform::real_file_system();
    if (auto made = fs.create_folders(*dir); !made) {
      failure = made.error().message();
    } else {
      auto f = fs.open(*dir / "language.json", {.access = platform::Access::write,
                                                .creation = platform::Creation::create_or_truncate});
      if (!f) {
        failure = f.error().message();
      } else if (auto w = f->write_all(as_bytes(text)); !w) {
        failure = w.error().message();
      }
    }
  } else {
    failure = "no configuration folder";
  }
  if (!failure.empty()) log::warn("language setting not saved: " + failure);

  const auto languages = platform::preferred_ui_languages();
  const std::string locale =
      companion::negotiate_locale(choice ? std::optional<std::string_view>(*choice) : std::nullopt, languages);
  // Must come before the tray hooks, so that catalog text they look up while rebuilding is in the
  // new language.
  companion::set_locale(locale);
  if (const auto hooks = app.state<BridgeHooks>()) {
    if (hooks->rebuild_tray_menu) hooks->rebuild_tray_menu();
    if (hooks->update_tray_status) hooks->update_tray_status();
  }
  log::info("UI language", {{"locale", locale}});
  return nlohmann::json(locale).dump();
}

}  // namespace velkrin::app
