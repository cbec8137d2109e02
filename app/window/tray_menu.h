#pragma once
// The tray icon's menu: built in the current language, its entries decided
// on their ids alone when chosen, and the icon's own clicks.
#include <string>

#include "app/window/tray_status.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// The menu, in order: "status" (disabled, "tray.status.notConnected" until
// the first update), "open", "send_clipboard" (accelerator "Ctrl+Shift+V"),
// "pair", "capture_photo", "capture_scan", "logs", "about", "quit", with
// separators between the groups; labels from the current catalog.
platform::Menu tray_menu();

// Creates the menu under kTrayMenuId and gives its status entry, or the
// shell's error. Main thread.
platform::ShellResult<TrayStatusItem::Entry> build_tray_menu(const platform::AppHandle& app);

// The menu handler: "open" and "pair"/"about" (with their events) show the
// main window, "quit" starts quitting on its own thread and returns at once;
// "status" and unknown ids do nothing. Main thread.
void on_tray_menu(const platform::AppHandle& app, const std::string& entry_id);

// A left-button click, released, shows the main window; every other icon
// event is ignored. Main thread.
void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event);

}  // namespace velkrin::app
