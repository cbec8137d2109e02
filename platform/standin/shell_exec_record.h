#pragma once
// What the stand-in shell was asked to do, for tests on Linux, and how it
// answers. Process-wide; any thread. Calling any of these puts the process
// in recording mode for good: from then on the shell starts nothing.
#include <optional>
#include <string>
#include <vector>

namespace velkrin::platform::standin {

struct ShellCall {
  std::string op;      // "open", "open_url", "open_mail", "app_name", "open_folder", "reveal", "open_for_edit", "mark"
  std::string target;  // the path or link
  bool operator==(const ShellCall&) const = default;
};

std::vector<ShellCall> shell_calls();
void clear_shell_calls();
// From now on opens and reveals succeed (or fail again), and files are
// opened by that application (none: no application).
void script_shell(bool succeed, std::optional<std::string> application);
// Back to the answers before any script: folders open and files are shown,
// everything else finds no application.
void unscript_shell();

// How the next opens for editing answer: opened by an application (app_name
// may be empty: opened, application unknown), no application for the type,
// or the shell's failure text. Before any script: no application.
struct EditOpenScript {
  enum class Kind { opened, no_app, failed } kind = Kind::no_app;
  std::string text;  // the application's name or the failure text
};
void script_edit_open(EditOpenScript script);

}  // namespace velkrin::platform::standin
