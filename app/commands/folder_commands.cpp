/*
 * Runs the commands that share folders and set up the watched folder. A command that changes
 * settings does so inside with_browse_state and saves them there, then passes the change on and
 * answers with a newly built view. The callback gets null when there is no browse state; some
 * commands then skip the change, others fail with error.notReady. A watched folder is created on
 * disk before the settings are changed, so a failed creation leaves them as they were.
 */
#include "app/commands/folder_commands.h"

#include <future>

#include "app/bridge/bridge_hooks.h"
#include "app/browse/shared_folders.h"
#include "companion/catalog/catalog.h"
#include "companion/files/file_ops.h"
#include "platform/path_text.h"

namespace velkrin::app {

namespace {

std::filesystem::path watch_folder(const BrowseState& state) {
  return companion::effective_watch_folder(state.settings.watch);
}

}  // namespace

// Turns the callback-based dialog into a blocking call: the callback fills a promise and the
// caller waits on its future. The callback must therefore run exactly once, and not be queued to
// the waiting thread, or get() would never return. The result is an error, a folder, or success
// without a folder.
std::expected<std::optional<std::filesystem::path>, std::string> pick_folder_dialog(const platform::AppHandle& app,
                                                                                   std::string title) {
  platform::FileDialog dialog;
  dialog.title = std::move(title);
  dialog.folders = true;
  using Picked = std::expected<std::optional<std::filesystem::path>, std::string>;
  auto answer = std::make_shared<std::promise<Picked>>();
  auto chosen = answer->get_future();
  app.runtime().pick_paths(std::move(dialog), [answer](auto result) {
    if (!result) {
      answer->set_value(std::unexpected(result.error().message));
      return;
    }
    std::optional<std::filesystem::path> path;
    // Only the first path counts. No selection, an empty list or a path that is not absolute
    // leaves this empty, which callers treat as nothing chosen, not as a failure.
    if (*result && !(*result)->empty() && (*result)->front().is_absolute()) path = (*result)->front();
    answer->set_value(std::move(path));
  });
  return chosen.get();
}

Answer browse_view_command(const platform::AppHandle& app, const DecodedArgs&) { return build_browse_view(app); }

Answer share_pick_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto folder = pick_folder_dialog(app, companion::t("dialog.shareFolder"));
  if (!folder) return std::unexpected(folder.error());
  // Without a choice nothing is added and the answer is simply the current view.
  if (*folder) add_shared_folder(app, platform::path_utf8(**folder));
  return build_browse_view(app);
}

Answer share_folder_command(const platform::AppHandle& app, const DecodedArgs& args) {
  add_shared_folder(app, args.text("path"));
  return build_browse_view(app);
}

Answer unshare_folder_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const std::string path = args.text("path");
  with_browse_state(app, [&](BrowseState* state) {
    if (!state) return 0;
    const auto removed = std::erase_if(state->settings.shared, [&](const companion::SharedFolder& f) {
      return same_folder_path(platform::path_utf8(f.path), path);
    });
    // erase_if returns how many entries matched, so the file is written only if a folder was
    // really removed.
    if (removed) companion::save_browse_settings(state->settings_path, state->settings);
    return 0;
  });
  apply_shared_folders(app);
  emit_browse_view(app);
  return build_browse_view(app);
}

Answer set_share_hidden_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const std::string path = args.text("path");
  const bool on = args.flag("on");
  with_browse_state(app, [&](BrowseState* state) {
    if (!state) return 0;
    for (auto& f : state->settings.shared) {
      // Paths are compared through same_folder_path, as in unsharing, and the loop ends at the
      // first match. An unknown path changes and saves nothing.
      if (!same_folder_path(platform::path_utf8(f.path), path)) continue;
      f.include_hidden = on;
      companion::save_browse_settings(state->settings_path, state->settings);
      break;
    }
    return 0;
  });
  apply_shared_folders(app);
  return build_browse_view(app);
}

Answer set_watch_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const bool enabled = args.flag("enabled");
  // The state is visited twice: here to read the folder, and again below to store the switch once
  // the folder is known to exist.
  const auto folder = with_browse_state(app, [](BrowseState* state) -> std::optional<std::filesystem::path> {
    if (!state) return std::nullopt;
    return watch_folder(*state);
  });
  if (!folder) return std::unexpected(companion::t("error.notReady"));
  // Switching off skips this, so it works even when the folder cannot be created.
  if (enabled) {
    if (auto made = companion::ensure_sent_folder(*folder); !made) {
      return std::unexpected(companion::t_with(
          "watch.createFailed", {{"path", platform::path_utf8(*folder)}, {"error", made.error().message()}}));
    }
  }
  with_browse_state(app, [&](BrowseState* state) {
    if (!state) return 0;
    state->settings.watch.enabled = enabled;
    // Drops the error of an earlier run so that the view does not go on showing it after the
    // switch.
    state->status.error.reset();
    companion::save_browse_settings(state->settings_path, state->settings);
    return 0;
  });
  // Follows the stored change, so whatever this wakes finds the new setting.
  if (const auto slot = app.state<BrowseSlot>()) slot->wake->watch_switched();
  emit_browse_view(app);
  return build_browse_view(app);
}

Answer set_watch_after_command(const platform::AppHandle& app, const DecodedArgs& args) {
  // The command layer let only the three names through (given as a name or
  // a one-key object) and hands over the name; the settings file's reader
  // makes it the setting.
  const auto node = companion::parse_json(nlohmann::json(args.text("after")).dump());
  const auto after = node ? companion::parse_watch_after(*node) : std::nullopt;
  with_browse_state(app, [&](BrowseState* state) {
    // A value that does not parse leaves the setting alone, and the command still answers with the
    // view.
    if (!state || !after) return 0;
    state->settings.watch.after = *after;
    companion::save_browse_settings(state->settings_path, state->settings);
    return 0;
  });
  return build_browse_view(app);
}

Answer pick_watch_folder_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto picked = pick_folder_dialog(app, companion::t("dialog.watchFolder"));
  if (!picked) return std::unexpected(picked.error());
  // Returns before anything is touched, so closing the dialog keeps the current folder and its
  // progress.
  if (!*picked) return build_browse_view(app);
  const std::filesystem::path& folder = **picked;
  if (auto made = companion::ensure_sent_folder(folder); !made) return std::unexpected(made.error().message());
  with_browse_state(app, [&](BrowseState* state) {
    if (!state) return 0;
    state->settings.watch.folder = folder;
    // The progress and the three collections below belong to the previous folder and would be
    // wrong for the new one. in_flight is deliberately not cleared.
    state->status = WatchProgress{};
    state->seen.clear();
    state->reached.clear();
    state->unmoved.clear();
    // Deliveries still running finish and release their items themselves;
    // until then their names stay in flight, so none is queued twice.
    state->status.sending = {state->in_flight.begin(), state->in_flight.end()};
    // Starts the new folder with an empty ledger; the save that follows is given only the
    // settings.
    state->ledger = companion::Ledger{};
    companion::save_browse_settings(state->settings_path, state->settings);
    return 0;
  });
  emit_browse_view(app);
  return build_browse_view(app);
}

Answer open_watch_folder_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto folder = with_browse_state(app, [](BrowseState* state) -> std::optional<std::filesystem::path> {
    if (!state) return std::nullopt;
    return watch_folder(*state);
  });
  if (!folder) return std::unexpected(companion::t("error.notReady"));
  // The folder may not exist yet, for instance if watching was never switched on, so it is created
  // before being opened.
  if (auto made = companion::ensure_sent_folder(*folder); !made) return std::unexpected(made.error().message());
  if (auto opened = open_in_explorer(app, *folder); !opened) return std::unexpected(opened.error());
  return std::string("null");
}

}  // namespace velkrin::app
