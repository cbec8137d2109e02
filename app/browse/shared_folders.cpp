/*
 * Keeps the list of shared folders inside the locked BrowseState and turns it into two outputs:
 * the roots handed to the running host and the JSON view sent to the window. Adding a folder
 * changes and saves the list under the lock, then, with the lock released, applies it to the host
 * and emits the view. Both later steps take the same non-recursive lock through with_browse_state,
 * so they must not run inside one of its callbacks. Until create_browse_state has run, the
 * callbacks get a null state: adding changes nothing and the view has empty lists.
 */
#include "app/browse/shared_folders.h"

#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "companion/catalog/catalog.h"
#include "companion/settings/settings_names.h"
#include "core/text/utf8.h"
#include "host/browse/browse_paths.h"
#include "host/browse/browse_state.h"
#include "host/service/host.h"
#include "platform/folders.h"
#include "platform/fs_safety.h"
#include "platform/path_text.h"

namespace velkrin::app {

namespace {

using nlohmann::ordered_json;

// For comparing only; the stored path keeps its own spelling. A trailing separator survives, so
// "/a" and "/a/" have different keys.
std::string folder_key(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return host::browse::fold_case(s);
}

// Works on code points, not bytes, so that U+3000, three bytes in UTF-8, is recognised as one
// space. Empty text counts as blank.
bool is_blank(std::string_view text) {
  for (const char32_t c : text::utf8_to_u32(text)) {
    const bool space = c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                       (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                       c == 0x3000;
    if (!space) return false;
  }
  return true;
}

// False as well when the metadata cannot be read, for instance because nothing exists at the path.
bool is_folder(const std::filesystem::path& path) {
  const auto meta = platform::system_safe_fs().metadata(path);
  return meta && meta->kind == platform::EntryKind::folder;
}

ordered_json watch_json(const BrowseState* state) {
  ordered_json w;
  // A named default, so that st refers to a living object when there is no state.
  const WatchProgress none;
  const WatchProgress& st = state ? state->status : none;
  w["enabled"] = state && state->settings.watch.enabled;
  w["folder"] = state ? platform::path_utf8(companion::effective_watch_folder(state->settings.watch)) : std::string();
  w["after"] = companion::watch_after_word(state ? state->settings.watch.after : companion::WatchAfter::move);
  w["waiting"] = st.waiting;
  w["sending"] = st.sending;
  w["sent_total"] = st.sent_total;
  // Null tells the page that nothing has been sent yet, which an empty text would not.
  w["last_sent"] = st.last_sent ? ordered_json(*st.last_sent) : ordered_json(nullptr);
  w["last_sent_ms"] = st.last_sent_ms ? ordered_json(*st.last_sent_ms) : ordered_json(nullptr);
  w["error"] = st.error ? ordered_json(*st.error) : ordered_json(nullptr);
  return w;
}

// filename() is empty for a path that ends in a separator, such as "/home/a/"; the whole text is
// the name then.
std::string leaf_name(const std::string& path_text) {
  const auto leaf = platform::path_from_utf8(path_text).filename();
  return leaf.empty() ? path_text : platform::path_utf8(leaf);
}

}  // namespace

bool same_folder_path(std::string_view a, std::string_view b) { return folder_key(a) == folder_key(b); }

void create_browse_state(const platform::AppHandle& app, const std::filesystem::path& config_dir) {
  auto slot = app.state<BrowseSlot>();
  if (!slot) {
    app.manage(std::make_shared<BrowseSlot>());
    slot = app.state<BrowseSlot>();
  }
  std::lock_guard lock(slot->mu);
  // Tested under the lock: making the state again would drop what lives only in memory, such as
  // the names in flight and the sent count.
  if (slot->state) return;
  BrowseState state;
  state.settings_path = config_dir / companion::kBrowseSettingsFile;
  state.ledger_path = config_dir / companion::kWatchSentFile;
  state.settings = companion::read_browse_settings(state.settings_path);
  state.ledger = companion::read_ledger(state.ledger_path);
  // roots_applied is still false here, which makes the first watch pass with a running host hand
  // over the list.
  slot->state = std::move(state);
}

void add_shared_folder(const platform::AppHandle& app, std::string_view path) {
  const bool added = with_browse_state(app, [&](BrowseState* state) {
    if (!state || is_blank(path)) return false;
    auto& shared = state->settings.shared;
    for (const auto& f : shared)
      if (same_folder_path(platform::path_utf8(f.path), path)) return false;
    // With 64 entries stored the next one stops here, so a folder added this way stays within the
    // part the host takes.
    if (shared.size() >= kMaxSharedFolders) return false;
    shared.push_back({platform::path_from_utf8(path), false});
    // Saved while the lock is held, so that two changes reach the file in the order they were
    // made.
    companion::save_browse_settings(state->settings_path, state->settings);
    return true;
  });
  if (added) apply_shared_folders(app);
  emit_browse_view(app);
}

void apply_shared_folders(const platform::AppHandle& app) {
  if (const auto host = running_host(app)) apply_shared_folders(app, *host);
}

void apply_shared_folders(const platform::AppHandle& app, host::Host& host) {
  if (!host.browse) return;
  // The list is copied out so that the host does its work without the slot's lock being held.
  std::vector<host::browse::SharedFolderSetting> list = with_browse_state(app, [](BrowseState* state) {
    std::vector<host::browse::SharedFolderSetting> out;
    if (state)
      for (const auto& f : state->settings.shared) out.push_back({platform::path_utf8(f.path), f.include_hidden});
    return out;
  });
  host::browse::apply_shared_folders(*host.browse, list);  // takes the first 64, logs the counts
  // Set only after the host has the list, because the watch worker may go idle once it sees this
  // flag.
  with_browse_state(app, [](BrowseState* state) {
    if (state) state->roots_applied = true;
    return 0;
  });
}

std::string build_browse_view(const platform::AppHandle& app) {
  struct Suggestion {
    std::string label;
    std::filesystem::path path;
  };
  std::vector<Suggestion> candidates;
  for (const auto& [key, which] : {std::pair{"folder.documents", platform::KnownFolder::documents},
                                   std::pair{"folder.desktop", platform::KnownFolder::desktop},
                                   std::pair{"folder.downloads", platform::KnownFolder::downloads},
                                   std::pair{"folder.pictures", platform::KnownFolder::pictures}}) {
    if (auto path = platform::known_folder(which)) candidates.push_back({companion::t(key), std::move(*path)});
  }
  const auto host = running_host(app);
  ordered_json view = with_browse_state(app, [&](BrowseState* state) {
    ordered_json v;
    v["shared"] = ordered_json::array();
    v["suggestions"] = ordered_json::array();
    if (!state) {
      v["watch"] = watch_json(nullptr);
      return v;
    }
    // Empty without a host, and also while the host has no roots.
    const host::browse::SharedRoots roots =
        host && host->browse ? host->browse->shared_roots_view() : host::browse::SharedRoots{};
    auto& fs = platform::system_safe_fs();
    for (const auto& f : state->settings.shared) {
      const std::string text = platform::path_utf8(f.path);
      bool ok = false;
      // A folder that cannot be resolved, such as a deleted one, stays in the list with ok false.
      if (const auto canonical = fs.canonicalize(f.path)) {
        // With roots in place, ok means that the host holds this very folder, compared by
        // canonical path; existing on disk is not enough. Without any, an existing folder is ok.
        if (!roots.empty()) {
          ok = std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return r.path == *canonical; });
        } else {
          ok = is_folder(*canonical);
        }
      }
      v["shared"].push_back({{"path", text}, {"name", leaf_name(text)}, {"include_hidden", f.include_hidden}, {"ok", ok}});
    }
    v["watch"] = watch_json(state);
    for (const auto& c : candidates) {
      const std::string text = platform::path_utf8(c.path);
      const bool shared = std::any_of(state->settings.shared.begin(), state->settings.shared.end(),
                                      [&](const auto& f) { return same_folder_path(platform::path_utf8(f.path), text); });
      // Sharing a subfolder of Documents leaves Documents suggested, since only an equal path
      // counts as shared.
      if (!shared && is_folder(c.path)) v["suggestions"].push_back({{"label", c.label}, {"path", text}});
    }
    return v;
  });
  // Path bytes that are not valid UTF-8 become replacement characters; the default handler would
  // throw and no view would be drawn.
  return view.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Building the view takes the slot's lock, so a caller must have released it.
void emit_browse_view(const platform::AppHandle& app) {
  if (!app) return;
  (void)app.runtime().emit(kBrowseEvent, build_browse_view(app));
}

}  // namespace velkrin::app
