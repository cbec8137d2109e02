#include "app/logging/init_logging.h"

#include <memory>

#include "app/state/app_state.h"
#include "core/log/log.h"
#include "platform/folders.h"

namespace velkrin::app {

std::filesystem::path logs_folder(const platform::AppHandle& app) {
  if (auto dir = app.runtime().app_log_dir()) return *dir;
  auto temp = platform::known_folder(platform::KnownFolder::temp).value_or(std::filesystem::path("."));
  return temp / "Velkrin" / "logs";
}

std::filesystem::path init_logging(const platform::AppHandle& app, std::optional<std::string_view> level_text,
                                   std::ostream& err) {
  const auto folder = logs_folder(app);
  auto guard = log::init(folder, log::parse_level_filter(level_text));
  if (!guard) {
    err << "logging disabled: " << guard.error() << "\n";
    return folder;
  }
  if (auto state = app.state<AppState>()) {
    state->log_guard.set(std::make_shared<log::LogGuard>(std::move(*guard)));
  }
  return folder;
}

}  // namespace velkrin::app
