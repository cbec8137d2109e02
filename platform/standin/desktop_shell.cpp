// Linux has no desktop of the program's own: no notification area, hot keys,
// autostart entry or dialogs. Each call fails as the missing facility does,
// so the shell keeps its models and answers unsupported.
#include "platform/desktop_shell.h"

namespace velkrin::platform {

namespace {

ShellError unsupported(std::string what) { return ShellError{ShellErrorKind::unsupported, std::move(what)}; }

}  // namespace

ShellResult<std::unique_ptr<Desktop>> start_desktop(DesktopCallbacks) {
  return std::unexpected(unsupported("this system has no desktop shell"));
}

ShellResult<> set_autostart_entry(const std::string&, const std::vector<std::string>&, bool) {
  return std::unexpected(unsupported("autostart is not available"));
}

ShellResult<bool> autostart_entry_enabled(const std::string&) {
  return std::unexpected(unsupported("autostart is not available"));
}

void attach_console(bool) {}

}  // namespace velkrin::platform
