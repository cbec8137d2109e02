#pragma once
// The handlers that keep the program in the tray: closing the main window
// hides it, dropped files are announced to the pages, a later start brings
// the main window forward. All run on the main thread.
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace velkrin::app {

// Unminimizes, shows and focuses the window "main", each step's failure
// ignored; nothing when it does not exist.
void show_main_window(const platform::AppHandle& app);

// The window-event handler for every window.
void on_window_event(const platform::AppHandle& app, std::string_view label, platform::WindowEvent& event);

// The single-instance guard's callback: a later start's command line.
void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args, std::string working_folder);

}  // namespace velkrin::app
