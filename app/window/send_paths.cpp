/*
 * Passes the files named on a command line to send_paths, and does nothing when there are none.
 */
#include "app/window/send_paths.h"

#include "app/outbox/outbox.h"
#include "app/window/launch_args.h"

namespace velkrin::app {

void send_launch_files(const platform::AppHandle& app, const std::vector<std::string>& args) {
  const auto files = parse_launch_args(args).files;
  if (!files.empty()) send_paths(app, files);
}

}  // namespace velkrin::app
