#pragma once
// The command dispatcher: every command a page invokes arrives here, on the
// main thread, and is answered exactly once.
//
// The command bodies arrive one group at a time. Until its body exists a
// command answers what it answers before the host has started (the text of
// "error.starting", null, false or an empty list), or the text of
// "error.notReady" when it has no such answer, so the pages start and show
// their defaults.
#include "platform/window_shell.h"

namespace velkrin::app {

// False, without answering, when no command has the invocation's name.
bool dispatch_command(const platform::AppHandle& app, platform::Invocation invocation);

}  // namespace velkrin::app
