#pragma once
// What the pages may call of the window shell's own commands: one grant,
// "webview-access", of the shell's core default set to the main window, the
// laser overlay and every screen-mirror window, for the application's own
// content only. Nothing of the notification, dialog, clipboard,
// global-shortcut or autostart plugins, and no window change (show, hide,
// close, move …): the pages ask the program for those through its commands.
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace velkrin::app {

inline constexpr std::string_view kCapabilityId = "webview-access";

// The window patterns of the grant: "main", "laser", "mirror-*".
std::vector<std::string> capability_windows();

// The grant resolved to the built-in commands of the shell's core default
// set, each allowed for the grant's window patterns.
std::vector<platform::AccessRule> resolved_access_table();

}  // namespace velkrin::app
