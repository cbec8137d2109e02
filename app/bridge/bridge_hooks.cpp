/*
 * Forwards a request to open a folder to the registered hook and turns a missing registration or
 * an empty hook into the same translated error.
 */
#include "app/bridge/bridge_hooks.h"

#include "companion/catalog/catalog.h"

namespace velkrin::app {

std::expected<void, std::string> open_in_explorer(const platform::AppHandle& app,
                                                  const std::filesystem::path& folder) {
  if (const auto hooks = app.state<BridgeHooks>(); hooks && hooks->open_in_explorer) {
    return hooks->open_in_explorer(folder);
  }
  return std::unexpected(companion::t("error.openFolder"));
}

}  // namespace velkrin::app
