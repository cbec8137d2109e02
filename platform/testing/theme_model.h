#pragma once
// The Linux model behind platform/theme.h, which tests drive. Process-wide;
// any thread. Windows has no model: there the drivers act on the system
// itself (the user's Personalize setting, the announcement sent to this
// process's own watchers), and the DPI, fixed for the session, is not
// driven.
#include <cstdint>
#include <string_view>

#include "platform/theme.h"

namespace velkrin::platform::testing {

// Whether this system's theme facility is the model.
bool theme_model_available();
// Whether the theme and the announcements can be driven (the model, or the
// system's own setting); whether set_system_dpi has any effect.
bool theme_drivable();
bool dpi_drivable();

void set_taskbar_theme(TaskbarTheme theme);
void set_system_dpi(std::uint32_t dpi);
// Delivers a setting-change announcement to every running watcher, which
// calls its handler before this returns.
void announce_setting_change(std::string_view setting);
// Ends every running watcher's loop (their watch_setting_changes returns).
void end_setting_watchers();
// The number of watchers running now.
int running_setting_watchers();

}  // namespace velkrin::platform::testing
