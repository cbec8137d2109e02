/*
 * Picks a logs folder, starts the log writer on it and parks the writer's guard in the application
 * state. A failure at either step becomes one line on err, so the caller needs no error path.
 */
#include "app/logging/init_logging.h"

#include <memory>

#include "app/state/app_state.h"
#include "core/log/log.h"
#include "platform/folders.h"

namespace velkrin::app {

std::expected<std::filesystem::path, std::string> logs_folder(const platform::AppHandle& app) {
  if (auto dir = app.runtime().app_log_dir()) return *dir;
  // The data folder carries the temporary-folder fallback only where that
  // folder is the user's own.
  auto data = platform::data_folder();
  if (!data) return std::unexpected(std::string(platform::folder_error_text(data.error())));
  return *data / "logs";
}

std::filesystem::path init_logging(const platform::AppHandle& app, std::optional<std::string_view> level_text,
                                   std::ostream& err) {
  const auto where = logs_folder(app);
  if (!where) {
    err << "logging disabled: " << where.error() << "\n";
    return {};
  }
  const auto& folder = *where;
  auto guard = log::init(folder, log::parse_level_filter(level_text));
  // A failed writer still gives the folder back: an empty path means no folder was found, not that
  // logging is off.
  if (!guard) {
    err << "logging disabled: " << guard.error() << "\n";
    return folder;
  }
  // Without an AppState the guard stays in this function and is destroyed on return.
  if (auto state = app.state<AppState>()) {
    state->log_guard.set(std::make_shared<log::LogGuard>(std::move(*guard)));
  }
  return folder;
}

}  // namespace velkrin::app
