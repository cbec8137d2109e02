#include "app/bridge/bridge_hooks.h"

namespace velkrin::app {

void open_in_explorer(const platform::AppHandle& app, const std::filesystem::path& folder) {
  if (const auto hooks = app.state<BridgeHooks>(); hooks && hooks->open_in_explorer) hooks->open_in_explorer(folder);
}

}  // namespace velkrin::app
