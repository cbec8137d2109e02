/*
 * Sorts a command line into files and the minimized flag in a single pass.
 */
#include "app/window/launch_args.h"

namespace velkrin::app {

LaunchArgs parse_launch_args(const std::vector<std::string>& args) {
  LaunchArgs out;
  // An empty list, like a lone program path, leaves the defaults.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--minimized") out.minimized = true;
    else if (!a.starts_with("--")) out.files.push_back(a);
  }
  return out;
}

}  // namespace velkrin::app
