/*
 * Turns a report of a damaged settings file into JSON and registers a callback that tags it and
 * emits it to the windows.
 */
#include "app/setup/damaged_settings_notice.h"

#include "platform/path_text.h"

namespace velkrin::app {

nlohmann::ordered_json damaged_settings_json(const companion::DamagedSettingsFile& damaged) {
  nlohmann::ordered_json out;
  out["file"] = platform::path_utf8(damaged.file);
  out["aside"] = damaged.aside ? nlohmann::ordered_json(platform::path_utf8(*damaged.aside)) : nlohmann::ordered_json(nullptr);
  return out;
}

void tell_pages_of_damaged_settings(const platform::AppHandle& app) {
  companion::on_damaged_settings([shell = app.weak()](const companion::DamagedSettingsFile& damaged) {
    const auto runtime = shell.lock();
    if (!runtime) return;
    // A path byte that is not valid UTF-8 becomes a replacement character in the dump below; the
    // default error handler would throw.
    auto event = damaged_settings_json(damaged);
    event["ev"] = "settings_damaged";
    (void)runtime->emit("velkrin://event", event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

}  // namespace velkrin::app
