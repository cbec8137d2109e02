#pragma once
// The rules for a start's command line, shared by the first start and the
// later starts that the single-instance guard hands over.
#include <string>
#include <vector>

namespace velkrin::app {

struct LaunchArgs {
  std::vector<std::string> files;  // in command-line order
  bool minimized = false;
  bool operator==(const LaunchArgs&) const = default;
};

// Skips the program path; "--minimized" sets minimized; "--send" and every
// other argument beginning with "--" are ignored; everything else, whatever
// its form, is a file.
LaunchArgs parse_launch_args(const std::vector<std::string>& args);

}  // namespace velkrin::app
