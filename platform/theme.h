#pragma once
// The desktop's look as the tray icon needs it: whether the taskbar is light
// or dark, the system's DPI, and the announcements of changed system settings
// (Windows sends them to every top-level window).
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velkrin::platform {

enum class TaskbarTheme { light, dark };

// Read afresh at every call. Windows: the user's SystemUsesLightTheme value;
// light only when it reads as a non-zero number, dark otherwise (value or
// key missing included). Linux: the model of platform/testing/theme_model.h
// (dark until a test says otherwise). Any thread; cannot fail.
TaskbarTheme taskbar_theme();

// The system's dots per inch (96 at 100 % scaling). Linux: the model (96
// until a test says otherwise). Any thread; cannot fail.
std::uint32_t system_dpi();

// The body of a thread that watches for changed system settings: owns a
// hidden top-level window and runs its message loop, calling on_change with
// the setting's name ("ImmersiveColorSet" for the colour setting) on this
// thread for every announcement that carries a name. Runs until the loop
// ends (Windows: the process ends; Linux: the model's watchers are ended);
// gives an error text when the window cannot be made, at once.
std::expected<void, std::string> watch_setting_changes(const std::function<void(std::string_view)>& on_change);

}  // namespace velkrin::platform
