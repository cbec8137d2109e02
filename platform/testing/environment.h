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

}  // namespace velkrin::platform::testing
