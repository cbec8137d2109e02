#pragma once
// Files named on a command line (the first start's or a later one's) and
// files picked in a dialog leave the same way: one outgoing file item each,
// in order, each delivered by a task of its own.
#include <string>
#include <vector>

#include "app/state/outbox_item.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// The files of a command line (launch-argument rules); sends them when there
// is at least one. Main thread.
void send_launch_files(const platform::AppHandle& app, const std::vector<std::string>& args);

// One file item per path text, in order, each to spawn_delivery; returns at
// once. An empty list does nothing. Any thread.
void send_paths(const platform::AppHandle& app, const std::vector<std::string>& paths);

// Starts the delivery of one item as a detached task on the shell's runtime.
// Until the delivery to phones exists, an item waits in the outbox (which
// keeps it whether or not the host runs yet). Any thread.
void spawn_delivery(const platform::AppHandle& app, OutboxItem item);

}  // namespace velkrin::app
