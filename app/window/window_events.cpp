#include "app/window/window_events.h"

#include <nlohmann/json.hpp>

#include "app/config/application_context.h"
#include "app/bridge/host_access.h"
#include "app/bridge/host_event_bridge.h"
#include "app/outbox/outbox.h"
#include "app/state/page_uploads.h"
#include "app/window/launch_args.h"
#include "core/text/utf8.h"
#include "host/service/host.h"
#include "platform/path_text.h"

namespace velkrin::app {

void show_main_window(const platform::AppHandle& app) {
  auto& shell = app.runtime();
  if (!shell.has_window(kMainWindow)) return;
  (void)shell.unminimize_window(kMainWindow);
  (void)shell.show_window(kMainWindow);
  (void)shell.focus_window(kMainWindow);
}

namespace {

// The live mirror streams shown in a closed mirror window end with it.
void end_mirror_streams(const platform::AppHandle& app, std::string_view label) {
  const auto host = running_host(app);
  if (!host || !host->streams) return;
  for (const auto& s : host->streams->live_streams()) {
    if (s.kind == "mirror" && mirror_window_label(s.stream_id) == label) host->streams->stop_stream(s.stream_id);
  }
}

}  // namespace

void on_window_event(const platform::AppHandle& app, std::string_view label, platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::close_requested:
      if (label == kMainWindow) {
        event.prevent_close();
        (void)app.runtime().hide_window(label);
      }
      break;
    case platform::WindowEventKind::file_drop: {
      nlohmann::json paths = nlohmann::json::array();
      const auto uploads = app.state<PageUploads>();
      for (const auto& p : event.paths) {
        // A file a page handed over is a copy of ours: its item carries the
        // lease that removes it when the send ends.
        OutboxFile item{platform::path_utf8(p)};
        if (uploads) item.lease = uploads->take_lease(p);
        paths.push_back(text::utf8_lossy(item.path));
        spawn_delivery(app, std::move(item));
      }
      (void)app.runtime().emit("velkrin://dropped", paths.dump());
      break;
    }
    case platform::WindowEventKind::destroyed:
      if (label.starts_with("mirror-")) end_mirror_streams(app, label);
      break;
    default:
      break;
  }
}

void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args, std::string working_folder) {
  // Its files are sent; a start naming none brings the main window forward.
  // Its "--minimized" is not consulted.
  auto files = parse_launch_args(args).files;
  if (files.empty()) {
    show_main_window(app);
    return;
  }
  // A relative path names a file in that start's working folder, not ours.
  if (!working_folder.empty()) {
    const auto base = platform::path_from_utf8(working_folder);
    for (auto& f : files) {
      const auto path = platform::path_from_utf8(f);
      if (!f.empty() && path.is_relative()) f = platform::path_utf8(base / path);
    }
  }
  send_paths(app, files);
}

}  // namespace velkrin::app
