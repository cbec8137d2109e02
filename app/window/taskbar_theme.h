#pragma once
// Following the taskbar theme: the thread "velkrin-taskbar-theme" hears the
// system's setting announcements; the colour setting ("ImmersiveColorSet")
// runs the callback set-up put in the process-wide slot, which gives the
// tray icon the image for the new theme.
#include <functional>
#include <string_view>

#include "platform/window_shell.h"

namespace velkrin::app {

inline constexpr std::string_view kColourSetting = "ImmersiveColorSet";

// Puts the callable in the process-wide slot, in place of an earlier one
// (an application that ended; tests start many); true the first time, when
// the watcher is to be started. Any thread.
bool fill_taskbar_theme_callback(std::function<void()> callback);

// What the watcher does with an announcement: the slot's callable for the
// colour setting, nothing for any other. The watcher's thread.
void on_setting_change(std::string_view setting);

// Sets the image of the tray icon tray_id for the current theme; nothing
// when there is no such icon or no image; a failure to set it is logged.
void on_taskbar_theme_changed(const platform::AppHandle& app, std::string_view tray_id);

// The body of "velkrin-taskbar-theme": runs until the process ends; when the
// system's watcher cannot start, logs "taskbar theme watcher: " and why.
void taskbar_theme_watcher();

// Set-up's step: fills the slot with a callable for this application and
// the tray "velkrin" and, only when that filled it, starts the thread (a
// failure to start it is logged as a warning). Main thread.
void start_taskbar_theme_watcher(const platform::AppHandle& app);

}  // namespace velkrin::app
