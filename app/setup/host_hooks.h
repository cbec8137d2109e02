#pragma once
// The hooks through which the host reaches the window shell and the system,
// the clipboard pull through the clipboard integration, the rest in the
// least form they take until their integrations are built: no application
// is named, nothing is opened, shown, printed or typed.
#include <memory>

#include "host/service/host_config.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// Fills the hooks of config (all but the key store and the event sink).
void install_host_hooks(const platform::AppHandle& app, host::HostConfig& config);

}  // namespace velkrin::app
