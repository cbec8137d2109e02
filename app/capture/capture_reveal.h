#pragma once
// "Show in folder" for a captured file, from the capture line and from the
// capture toast: only files in the Captures folder, in the chosen capture
// folder, or saved by a capture of this run are shown.
#include <expected>
#include <string>
#include <string_view>

#include "platform/window_shell.h"

namespace velkrin::app {

// Shows the file selected in File Explorer, or fails with the text of
// "error.fileMoved" when it is gone or lies outside those places. Paths are
// compared whole, after resolving links and "..". Any thread.
std::expected<void, std::string> reveal_capture_file(const platform::AppHandle& app, std::string_view path);

}  // namespace velkrin::app
