#pragma once
// The editing list's commands: the open edit sessions, ending one, and
// showing an edited file in its folder. Synchronous, on the thread that
// dispatches commands; the edit manager's lock is never held while the phone
// is told or the shell runs.
#include "app/commands/command_bodies.h"
#include "host/edit/edit_manager.h"

namespace velkrin::app {

// The bodies over an edit manager (null: editing is off or no host runs).
// The sessions as a JSON array, newest opened first; "[]" without a manager.
std::string edits_answer(const std::shared_ptr<host::edit::EditManager>& edit);
// "true" once the session is ended, "false" for every refusal.
std::string stop_edit_answer(const std::shared_ptr<host::edit::EditManager>& edit, std::string_view id);
// null once the shell shows the file; "editing is off", "bad id", "no such
// editing session" or the shell's text.
Answer reveal_edit_answer(const std::shared_ptr<host::edit::EditManager>& edit, std::string_view id);

// {}: the array of edit-session objects.
Answer edits_command(const platform::AppHandle& app, const DecodedArgs& args);
// {id}: true or false, never an error.
Answer stop_edit_command(const platform::AppHandle& app, const DecodedArgs& args);
// {id}: null; fails with "error.starting" (translated) before the host runs.
Answer reveal_edit_command(const platform::AppHandle& app, const DecodedArgs& args);

}  // namespace velkrin::app
