#include "app/config/capabilities.h"

namespace velkrin::app {

std::vector<std::string> capability_windows() { return {"main", "laser", "mirror-*"}; }

std::vector<platform::AccessRule> resolved_access_table() {
  // The shell's built-in commands of the core default set: read-only
  // application queries and the event channel.
  static constexpr std::string_view kCoreDefault[] = {
      "plugin:app|name",     "plugin:app|version",    "plugin:app|identifier", "plugin:event|listen",
      "plugin:event|unlisten", "plugin:event|emit",   "plugin:event|emit_to",
  };
  std::vector<platform::AccessRule> table;
  for (auto command : kCoreDefault) table.push_back({std::string(command), capability_windows()});
  return table;
}

}  // namespace velkrin::app
