#include <stdlib.h>

#include <string>

#include "platform/testing/environment.h"
#include "platform/win32/text.h"

namespace velkrin::platform::testing {

// Through the C runtime, which passes the change on to the process's own
// environment: getenv and GetEnvironmentVariableW both see it. An empty
// value removes the variable (the system keeps no empty ones).
void set_environment_variable(std::string_view name, std::optional<std::string_view> value) {
  const std::wstring entry = win32::to_utf16(name) + L"=" + (value ? win32::to_utf16(*value) : std::wstring());
  (void)_wputenv(entry.c_str());
}

// The known folders belong to the login, whatever the environment says.
bool folders_follow_environment() { return false; }

}  // namespace velkrin::platform::testing
