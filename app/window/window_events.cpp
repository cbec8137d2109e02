#include "app/window/window_events.h"

#include <nlohmann/json.hpp>

#include "app/config/application_context.h"
#include "app/window/launch_args.h"
#include "app/window/send_paths.h"
#include "core/text/utf8.h"
#include "platform/path_text.h"

namespace velkrin::app {

void show_main_window(const platform::AppHandle& app) {
  auto& shell = app.runtime();
  if (!shell.has_window(kMainWindow)) return;
  (void)shell.unminimize_window(kMainWindow);
  (void)shell.show_window(kMainWindow);
  (void)shell.focus_window(kMainWindow);
}

void on_window_event(const platform::AppHandle& app, std::string_view label, platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::close_requested:
      if (label == kMainWindow) {
        event.prevent_close();
        (void)app.runtime().hide_window(label);
      }
      break;
    case platform::WindowEventKind::file_drop: {
      // Sending the dropped files arrives with the outbox; the pages learn of
      // the drop now.
      nlohmann::json paths = nlohmann::json::array();
      for (const auto& p : event.paths) paths.push_back(text::utf8_lossy(platform::path_utf8(p)));
      (void)app.runtime().emit("velkrin://dropped", paths.dump());
      break;
    }
    default:
      // Destroyed mirror windows stop their streams once the stream hub
      // exists; the rest needs nothing.
      break;
  }
}

void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args, std::string) {
  // Its files are queued as the first start's are; a start naming none
  // brings the main window forward. Its "--minimized" is not consulted.
  send_launch_files(app, args);
  if (parse_launch_args(args).files.empty()) show_main_window(app);
}

}  // namespace velkrin::app
