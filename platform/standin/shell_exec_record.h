#pragma once
// What the stand-in shell was asked to do, for tests on Linux, and how it
// answers. Process-wide; any thread.
#include <optional>
#include <string>
#include <vector>

namespace velkrin::platform::standin {

struct ShellCall {
  std::string op;      // "open", "open_url", "app_name", "reveal"
  std::string target;  // the path or link
  bool operator==(const ShellCall&) const = default;
};

std::vector<ShellCall> shell_calls();
void clear_shell_calls();
// From now on opens and reveals succeed (or fail again), and files are
// opened by that application (none: no application).
void script_shell(bool succeed, std::optional<std::string> application);

}  // namespace velkrin::platform::standin
