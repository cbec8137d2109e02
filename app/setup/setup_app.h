#pragma once
// Set-up: what runs once on the main thread when the event loop starts,
// before any window, tray or page event is served.
#include <expected>
#include <string>

#include "platform/window_shell.h"

namespace velkrin::app {

// Takes the program's own command line (the same rules as a later start)
// and shows the main window unless "--minimized" was given. Logging, the
// settings files, the tray and the background work join it with their own
// parts. The error is the one set-up may end the program with.
std::expected<void, std::string> setup_app(const platform::AppHandle& app, const std::vector<std::string>& args);

// The global-shortcut handler: acts on presses only. The clipboard send of
// Ctrl+Shift+V and the capture shortcuts arrive with their integrations.
void on_global_shortcut(const platform::AppHandle& app, const platform::Shortcut& shortcut,
                        platform::ShortcutState state);

}  // namespace velkrin::app
