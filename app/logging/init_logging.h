#pragma once
// Logging set-up, the first step of set-up: every event of the process goes
// to a daily file in the logs folder through the non-blocking writer,
// filtered by the level VELKRIN_LOG gives. Logging is a convenience: when
// it cannot be set up the program runs on without it.
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/window_shell.h"

namespace velkrin::app {

// The target of the window shell's own events.
inline constexpr std::string_view kShellLogTarget = "velkrin_windows_lib";

// The shell's log folder, else "logs" in the data folder; without either,
// the data folder's error text.
std::expected<std::filesystem::path, std::string> logs_folder(const platform::AppHandle& app);

// Starts the writer on logs_folder with the filter of level_text (the value
// of VELKRIN_LOG, nullopt when unset) and stores its guard in AppState.
// When the folder or today's file cannot be made, writes "logging disabled: "
// and the error to err and goes on without logging. Gives the logs folder
// (empty when there is none).
// Main thread, once.
std::filesystem::path init_logging(const platform::AppHandle& app, std::optional<std::string_view> level_text,
                                   std::ostream& err);

}  // namespace velkrin::app
