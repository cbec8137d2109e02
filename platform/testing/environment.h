#pragma once
// Setting the process's environment, for tests of code that reads it (the
// stand-in's folders follow HOME and the XDG variables).
#include <optional>
#include <string_view>

namespace velkrin::platform::testing {

// Sets name to value, or removes it when value is nullopt. Not safe beside
// other threads that read the environment; tests call it before they start
// any, or in a child process of a death test.
void set_environment_variable(std::string_view name, std::optional<std::string_view> value);

// Whether the user's folders (folders.h) follow the environment (HOME and
// the XDG variables, as the stand-in's do); false where the system keeps
// them for the login. Any thread.
bool folders_follow_environment();

}  // namespace velkrin::platform::testing
