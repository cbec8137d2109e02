#pragma once
// Settings files found damaged reach the pages: those found before a page
// listens come with ui_env ("damaged_files"), later ones as the tag
// "settings_damaged" on "velkrin://event", both in the form below.
#include <nlohmann/json.hpp>

#include "companion/settings/damaged_settings.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// {"file": path, "aside": path or null}.
nlohmann::ordered_json damaged_settings_json(const companion::DamagedSettingsFile& damaged);

// From now on every settings file found damaged is emitted to the windows of
// app (weakly held: nothing once the shell is gone). Replaces the emitter of
// an app set up before.
void tell_pages_of_damaged_settings(const platform::AppHandle& app);

}  // namespace velkrin::app
