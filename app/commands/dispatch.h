#pragma once
// The command dispatcher: every command a page invokes arrives here, on the
// main thread, and is answered exactly once: with a JSON result, or with an
// error text (as a JSON string).
//
// A command's arguments are read before its body runs, in a fixed order:
// the calling window, the shared states, then the named arguments. The
// first one that cannot be filled rejects the call with a text naming the
// command and the key, and the body does not run.
//
// Four commands (share_pick, pick_watch_folder, pick_capture_folder and
// vcam_install) wait for the user and run as tasks on the shell's runtime;
// every other one runs to its end on the main thread. start_up answers once
// the reads it was asked for have all answered, in one object.
//
// The command bodies arrive one group at a time. Until its body exists a
// command answers what it answers before the host has started (the text of
// "error.starting", null, false or an empty list), or the text of
// "error.notReady" when it has no such answer, so the pages start and show
// their defaults.
#include <string_view>
#include <vector>

#include "app/commands/arguments.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// False, without answering, when no command has the invocation's name
// (compared byte for byte over its whole length).
bool dispatch_command(const platform::AppHandle& app, platform::Invocation invocation);

// Every command's name and the named arguments it reads, in decoding order
// (in no particular order of commands). Pure.
struct CommandArgs {
  std::string_view name;
  std::vector<ArgSpec> args;
};
std::vector<CommandArgs> command_table();

}  // namespace velkrin::app
