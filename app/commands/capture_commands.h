#pragma once
// The capture commands of the main window: start, cancel and list captures,
// read and change the capture settings, pick a capture folder and show a
// captured file in its folder.
#include "app/commands/command_bodies.h"

namespace velkrin::app {

Answer capture_request_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer capture_cancel_command(const platform::AppHandle& app, const DecodedArgs& args);
// Asynchronous: the folder dialog blocks a worker, never the main thread.
Answer pick_capture_folder_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer captures_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer capture_settings_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_capture_settings_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer reveal_capture_command(const platform::AppHandle& app, const DecodedArgs& args);

}  // namespace velkrin::app
