#include "app/setup/setup_app.h"

#include "app/window/launch_args.h"
#include "app/window/window_events.h"

namespace velkrin::app {

std::expected<void, std::string> setup_app(const platform::AppHandle& app, const std::vector<std::string>& args) {
  if (!parse_launch_args(args).minimized) show_main_window(app);
  return {};
}

void on_global_shortcut(const platform::AppHandle&, const platform::Shortcut&, platform::ShortcutState) {}

}  // namespace velkrin::app
