#pragma once
// Files named on the first start's command line leave as dropped files do:
// one outgoing file item each, in order (app/outbox).
#include <string>
#include <vector>

#include "platform/window_shell.h"

namespace velkrin::app {

// The files of a command line (launch-argument rules); sends them when there
// is at least one. Main thread.
void send_launch_files(const platform::AppHandle& app, const std::vector<std::string>& args);

}  // namespace velkrin::app
