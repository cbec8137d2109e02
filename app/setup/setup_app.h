#pragma once
// Set-up: what runs once on the main thread when the event loop starts,
// before any window, tray or page event is served.
#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "platform/window_shell.h"

namespace velkrin::app {

// In order: logging ("Velkrin starting"); the main window's backdrop and
// fit to its screen; device-settings.json into
// AppState; language.json, the system's languages and the catalog ("UI
// language"); notify.json into the registered NotifyState; the host
// start-up task; last the program's own command line (files queued, the
// main window shown unless "--minimized"). Settings files that are missing
// or bad give defaults silently; nothing is written. args: the command
// line, program path first; err: standard error. The error is the one
// set-up may end the program with.
std::expected<void, std::string> setup_app(const platform::AppHandle& app, const std::vector<std::string>& args,
                                           std::ostream& err);

// The global-shortcut handler: acts on presses only. The clipboard send of
// Ctrl+Shift+V and the capture shortcuts arrive with their integrations.
void on_global_shortcut(const platform::AppHandle& app, const platform::Shortcut& shortcut,
                        platform::ShortcutState state);

}  // namespace velkrin::app
