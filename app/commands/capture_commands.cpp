/*
 * Starts, cancels and lists captures and reads or replaces the capture settings for the page. The
 * list comes from the running host's capture tool, while the settings are kept in the capture
 * state, so they can be changed with no host running. A change goes to the file, then into memory,
 * then to the print tool and the hotkey; a failed write therefore stops before anything in force
 * has changed.
 */
#include "app/commands/capture_commands.h"

#include <future>
#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "app/capture/capture_requests.h"
#include "app/capture/capture_reveal.h"
#include "app/commands/folder_commands.h"
#include "companion/catalog/catalog.h"
#include "companion/settings/capture_settings.h"
#include "host/print/print_tool.h"
#include "host/service/host.h"
#include "platform/path_text.h"

namespace velkrin::app {

namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 in a name or detail is replaced instead of making the dump throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// Absent optional fields are written as null, so an entry has the same keys in the same order
// whatever the capture's state.
Json capture_entry(const host::events::Capture& c) {
  Json j;
  j["id"] = c.id;
  j["kind"] = c.kind;
  j["state"] = c.state;
  j["peer"] = text_or_null(c.peer);
  j["peer_id"] = text_or_null(c.peer_id);
  j["detail"] = text_or_null(c.detail);
  j["path"] = c.path ? Json(platform::path_utf8(*c.path)) : Json(nullptr);
  j["mime"] = text_or_null(c.mime);
  j["name"] = text_or_null(c.name);
  j["pages"] = c.pages ? Json(*c.pages) : Json(nullptr);
  j["wait_left_s"] = c.wait_left_s ? Json(*c.wait_left_s) : Json(nullptr);
  return j;
}

}  // namespace

Answer capture_request_command(const platform::AppHandle& app, const DecodedArgs& args) {
  // Any other text, including the empty one that a missing key gives, means no scan.
  const bool is_scan = args.text("kind") == "scan";
  std::optional<std::filesystem::path> folder;
  if (const auto to = args.opt_text("toFolder")) folder = platform::path_from_utf8(*to);
  const auto id = start_foreground_capture(app, is_scan, std::move(folder));
  if (!id) return std::unexpected(companion::t("error.starting"));
  // The id is answered as a bare JSON number, the form capture_cancel_command reads back as "id".
  return std::to_string(*id);
}

Answer capture_cancel_command(const platform::AppHandle& app, const DecodedArgs& args) {
  return cancel_capture(app, args.number("id")) ? std::string("true") : std::string("false");
}

Answer pick_capture_folder_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto folder = pick_folder_dialog(app, companion::t("dialog.captureFolder"));
  if (!folder) return std::unexpected(folder.error());
  // Dumped as a JSON string so that quotes and backslashes are escaped: C:\a is sent as "C:\\a". A
  // dialog closed without a choice gives null.
  return *folder ? dump(Json(platform::path_utf8(**folder))) : std::string("null");
}

Answer captures_command(const platform::AppHandle& app, const DecodedArgs&) {
  Json list = Json::array();
  const auto host = running_host(app);
  // No host or no capture tool gives an empty list, not an error.
  if (host && host->tools && host->tools->capture) {
    for (const auto& c : host->tools->capture->capture_list()) list.push_back(capture_entry(c));
  }
  return dump(list);
}

Answer capture_settings_command(const platform::AppHandle& app, const DecodedArgs&) {
  return dump(companion::capture_settings_to_json(current_capture_settings(app)));
}

Answer set_capture_settings_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto* settings = args.get<companion::CaptureSettings>("settings");
  if (!settings) return std::unexpected(std::string("invalid args `settings` for command `set_capture_settings`"));
  const auto state = capture_state(app);
  std::filesystem::path path;
  {
    // Just the path is copied under the lock, so the disk write below does not hold up other users
    // of the settings.
    std::lock_guard lock(state->settings_mutex);
    path = state->settings_path;
  }
  if (!path.empty()) {
    if (auto written = companion::write_capture_settings(path, *settings); !written) {
      return std::unexpected(written.error().message());
    }
  }
  {
    // Reached after a successful write, or when there is no path and the settings live in memory
    // alone.
    std::lock_guard lock(state->settings_mutex);
    state->settings = *settings;
  }
  // The running host's print tool follows the switch at once.
  if (const auto host = running_host(app); host && host->tools && host->tools->print) {
    host->tools->print->set_printing_enabled(settings->printing);
  }
  // Is handed no settings, so it comes after the new ones have been put into the capture state.
  register_capture_hotkey(app);
  return std::string("null");
}

Answer reveal_capture_command(const platform::AppHandle& app, const DecodedArgs& args) {
  if (auto shown = reveal_capture_file(app, args.text("path")); !shown) {
    return std::unexpected(shown.error());
  }
  return std::string("null");
}

}  // namespace velkrin::app
