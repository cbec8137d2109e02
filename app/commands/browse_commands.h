#pragma once
// Commands of the open-on-PC notices: opening an asked link or file now, and
// forgetting it. Synchronous, on the thread that dispatches commands.
#include "app/commands/command_bodies.h"

namespace velkrin::app {

// {id}: null once opened; fails with "error.notRunning" (translated) before
// the host runs, "Open on PC is off", "this notice is no longer open",
// "scheme" or "invalid" for a link that no longer passes, or the shell's text.
Answer open_pending_command(const platform::AppHandle& app, const DecodedArgs& args);
// {id}: always null.
Answer dismiss_open_command(const platform::AppHandle& app, const DecodedArgs& args);

}  // namespace velkrin::app
