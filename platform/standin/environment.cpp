/*
 * Sets, or for nullopt removes, a variable of the running process for tests; the views are copied
 * into strings first because setenv and unsetenv need terminated text.
 */
#include <stdlib.h>

#include <string>

#include "platform/testing/environment.h"

namespace velkrin::platform::testing {

void set_environment_variable(std::string_view name, std::optional<std::string_view> value) {
  const std::string n(name);
  if (value) {
    (void)::setenv(n.c_str(), std::string(*value).c_str(), 1);
  } else {
    (void)::unsetenv(n.c_str());
  }
}

bool folders_follow_environment() { return true; }

}  // namespace velkrin::platform::testing
