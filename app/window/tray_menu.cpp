/*
 * Builds the tray menu and acts on what the user picks from it. build_tray_menu registers the menu
 * with the shell and returns the ids by which the status line can be rewritten later. A chosen
 * entry comes back to on_tray_menu as its id string alone, so the ids used in the two places must
 * stay the same. Clicks on the icon itself take a separate path, which ends in the same main
 * window.
 */
#include "app/window/tray_menu.h"

#include "app/bridge/bridge_hooks.h"
#include "app/capture/capture_requests.h"
#include "app/clipboard/clipboard_send.h"
#include "app/state/app_state.h"
#include "app/window/quit.h"
#include "app/window/window_events.h"
#include "companion/catalog/catalog.h"

namespace velkrin::app {

namespace {

// The label is looked up once, here, so a menu already built keeps its old language until it is
// built again.
platform::MenuEntry entry(std::string id, std::string_view label_key) {
  platform::MenuEntry e;
  e.id = std::move(id);
  e.text = companion::t(label_key);
  return e;
}

platform::MenuEntry separator() {
  platform::MenuEntry e;
  e.separator = true;
  return e;
}

}  // namespace

platform::Menu tray_menu() {
  platform::Menu menu;
  auto& m = menu.entries;
  auto status = entry("status", "tray.status.notConnected");
  // The entry only displays the connection state, and on_tray_menu has no branch for it.
  status.enabled = false;
  m.push_back(std::move(status));
  m.push_back(separator());
  m.push_back(entry("open", "tray.open"));
  auto clip = entry("send_clipboard", "tray.sendClipboard");
  clip.accelerator = "Ctrl+Shift+V";
  m.push_back(std::move(clip));
  m.push_back(entry("pair", "tray.pair"));
  m.push_back(separator());
  m.push_back(entry("capture_photo", "tray.capturePhoto"));
  m.push_back(entry("capture_scan", "tray.captureScan"));
  m.push_back(separator());
  m.push_back(entry("logs", "tray.logs"));
  m.push_back(entry("about", "about.title"));
  m.push_back(separator());
  m.push_back(entry("quit", "tray.quit"));
  return menu;
}

platform::ShellResult<TrayStatusItem::Entry> build_tray_menu(const platform::AppHandle& app) {
  if (auto made = app.runtime().create_menu(std::string(kTrayMenuId), tray_menu()); !made) {
    return std::unexpected(made.error());
  }
  // "status" must match the id given in tray_menu, or later status updates would name an entry
  // that is not in the menu.
  return TrayStatusItem::Entry{std::string(kTrayMenuId), "status"};
}

void on_tray_menu(const platform::AppHandle& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "pair" || id == "about") {
    // The window is shown before the event is emitted; the event carries no data, hence the JSON
    // null.
    show_main_window(app);
    (void)app.runtime().emit(id == "pair" ? "velkrin://pair-requested" : "velkrin://about-requested", "null");
  } else if (id == "quit") {
    spawn_quit(app);
  } else if (id == "send_clipboard") {
    send_clipboard_to_phone(app);
  } else if (id == "logs") {
    // The tray has nowhere to show a failure; the hook has logged it.
    if (const auto state = app.state<AppState>()) (void)open_in_explorer(app, state->log_dir.get());
  } else if (id == "capture_photo" || id == "capture_scan") {
    (void)start_foreground_capture(app, id == "capture_scan", std::nullopt);  // no host yet: no feedback
  }
}

void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event) {
  // Only the release counts, so a press and its release do not both show the window.
  if (event.kind == platform::TrayIconEvent::Kind::click && event.button == platform::MouseButton::left &&
      event.state == platform::ButtonState::up) {
    show_main_window(app);
  }
}

}  // namespace velkrin::app
