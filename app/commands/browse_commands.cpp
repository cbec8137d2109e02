/*
 * Answers the two notice commands by handing the id to the running host's open_state; opening
 * reports what stands in its way, dismissing does not.
 */
#include "app/commands/browse_commands.h"

#include "app/bridge/host_access.h"
#include "companion/catalog/catalog.h"
#include "host/service/host.h"

namespace velkrin::app {

Answer open_pending_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto host = running_host(app);
  if (!host) return std::unexpected(companion::t("error.notRunning"));
  // A host can run without open_state, so this case has its own text, apart from the missing host.
  if (!host->open_state) return std::unexpected(std::string("Open on PC is off"));
  auto opened = host->open_state->open_pending(args.text("id"));
  if (!opened) return std::unexpected(opened.error());
  return std::string("null");
}

Answer dismiss_open_command(const platform::AppHandle& app, const DecodedArgs& args) {
  if (const auto host = running_host(app); host && host->open_state) {
    host->open_state->dismiss_open(args.text("id"));
  }
  return std::string("null");
}

}  // namespace velkrin::app
