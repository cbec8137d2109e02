#pragma once
// The host start-up task: one task on the window shell's asynchronous
// runtime, given only the application handle. It settles the host's
// configuration from AppState, the shared StartupEnvironment, the known
// folders and the settings files, starts the host service, and publishes
// the result: on success the ServerInfo copy and the Host in AppState, then
// "velkrin://server"; on failure the error log line, "velkrin://server-error"
// with the error text and the start-failed toast.
#include "platform/window_shell.h"

namespace velkrin::app {

// Runs to its end on the calling thread (the runtime's); no retry.
void start_host(const platform::AppHandle& app);

}  // namespace velkrin::app
