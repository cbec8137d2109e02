/*
 * Decides whether a path sent by the page or a toast may be shown in File Explorer, then shows it.
 * The path must name an existing file, and is resolved before it is compared. It passes if it lies
 * in the Captures folder or the configured one, or else if it equals a file recorded by the
 * capture tool or by a delivery of this run.
 */
#include "app/capture/capture_reveal.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "app/bridge/host_access.h"
#include "app/capture/capture_delivery.h"
#include "app/capture/capture_requests.h"
#include "companion/catalog/catalog.h"
#include "companion/files/containment.h"
#include "host/service/host.h"
#include "platform/path_text.h"

namespace velkrin::app {

namespace {

namespace fs = std::filesystem;

// If resolving fails, the path is only tidied as text, so links in it stay as they are.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto out = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : out;
}

}  // namespace

std::expected<void, std::string> reveal_capture_file(const platform::AppHandle& app, std::string_view path_text) {
  const auto moved = [] { return std::unexpected(companion::t("error.fileMoved")); };
  const fs::path path = platform::path_from_utf8(path_text);
  std::error_code ec;
  if (path.empty() || !path.is_absolute() || !fs::is_regular_file(path, ec)) return moved();
  const fs::path file = resolved(path);

  // Without a running host the tool's folder and records drop out, but the configured folder and
  // the delivered files still count.
  const auto host = running_host(app);
  const auto tool = host && host->tools ? host->tools->capture : nullptr;
  std::vector<fs::path> places;
  if (tool) places.push_back(tool->captures_dir());
  if (const auto settings = current_capture_settings(app);
      settings.destination.mode == companion::DestinationMode::folder && !settings.destination.folder.empty()) {
    places.push_back(settings.destination.folder);
  }
  bool allowed = false;
  for (const auto& place : places) {
    if (companion::is_path_inside(resolved(place), file)) allowed = true;
  }
  // A capture saved elsewhere (a folder chosen for one capture): the very
  // file it saved, not merely one of the same name.
  if (!allowed && tool) {
    for (const auto& record : tool->capture_list()) {
      if (record.path && resolved(*record.path) == file) allowed = true;
    }
  }
  if (!allowed) {
    const auto state = capture_state(app);
    std::lock_guard lock(state->delivered_mutex);
    for (const auto& p : state->delivered) {
      if (resolved(p) == file) allowed = true;
    }
  }
  if (!allowed) return moved();
  // Passes on the resolved path, the one that was checked.
  if (!reveal_in_explorer(file)) return std::unexpected(companion::t("error.showFile"));
  return {};
}

}  // namespace velkrin::app
