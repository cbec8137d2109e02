#include "app/window/send_paths.h"

#include "app/state/app_state.h"
#include "app/window/launch_args.h"

namespace velkrin::app {

void send_launch_files(const platform::AppHandle& app, const std::vector<std::string>& args) {
  const auto files = parse_launch_args(args).files;
  if (!files.empty()) send_paths(app, files);
}

void send_paths(const platform::AppHandle& app, const std::vector<std::string>& paths) {
  for (const auto& p : paths) spawn_delivery(app, OutboxFile{p});
}

void spawn_delivery(const platform::AppHandle& app, OutboxItem item) {
  app.runtime().spawn([app, item = std::move(item)]() mutable {
    if (auto state = app.state<AppState>()) state->outbox_queue.with([&](OutboxQueue& q) { q.push(std::move(item)); });
  });
}

}  // namespace velkrin::app
