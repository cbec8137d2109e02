#pragma once
// The commands of the shared-folders and send-to-phone cards. Most answer
// the whole BrowseView so the page can redraw both cards from the answer.
#include <filesystem>
#include <optional>
#include <string>

#include "app/commands/command_bodies.h"

namespace velkrin::app {

// Shows the folder dialog and waits for it; nothing when cancelled or when
// the answer is not a local path, the shell's words when there is no dialog
// to show. Never on the main thread: the answer comes there.
std::expected<std::optional<std::filesystem::path>, std::string> pick_folder_dialog(const platform::AppHandle& app,
                                                                                   std::string title);

Answer browse_view_command(const platform::AppHandle& app, const DecodedArgs& args);
// Asynchronous: the folder dialog blocks a worker, never the main thread.
Answer share_pick_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer share_folder_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer unshare_folder_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_share_hidden_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_watch_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_watch_after_command(const platform::AppHandle& app, const DecodedArgs& args);
// Asynchronous, as share_pick.
Answer pick_watch_folder_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer open_watch_folder_command(const platform::AppHandle& app, const DecodedArgs& args);

}  // namespace velkrin::app
