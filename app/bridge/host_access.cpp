/*
 * Reaches the host and the notification service through an app handle; an empty handle yields
 * nullptr or no toast.
 */
#include "app/bridge/host_access.h"

#include "app/state/app_state.h"

namespace velkrin::app {

std::shared_ptr<host::Host> running_host(const platform::AppHandle& app) {
  if (!app) return nullptr;
  const auto state = app.state<AppState>();
  // AppState itself may be absent, which counts as no host.
  return state ? running_host(*state) : nullptr;
}

void show_toast(const platform::AppHandle& app, std::string title, std::string body) {
  if (!app) return;
  platform::Notification toast;
  toast.title = std::move(title);
  toast.body = std::move(body);
  (void)app.runtime().show_notification(std::move(toast));
}

}  // namespace velkrin::app
