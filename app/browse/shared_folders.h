#pragma once
// The folders the user shares with the phone and the send-to-phone folder,
// as the main window sees them: the process-wide BrowseState behind its own
// lock, the list kept in browse-settings.json and handed whole to the
// running host as its shared roots, and the BrowseView drawn by the
// shared-folders and send-to-phone cards ("velkrin://browse").
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "companion/settings/browse_settings.h"
#include "companion/settings/watch_ledger.h"
#include "platform/window_shell.h"

namespace velkrin::host {
class Host;
}

namespace velkrin::app {

inline constexpr std::size_t kMaxSharedFolders = 64;
inline constexpr std::string_view kBrowseEvent = "velkrin://browse";

// The live part of the send-to-phone card.
struct WatchProgress {
  std::uint64_t waiting = 0;
  std::vector<std::string> sending;
  std::uint64_t sent_total = 0;
  std::optional<std::string> last_sent;
  std::optional<std::int64_t> last_sent_ms;
  std::optional<std::string> error;
};

// One item of the watched folder as the worker last saw it: its numbers,
// when they last changed, and how many passes in a row found them unchanged.
struct SeenItem {
  std::chrono::steady_clock::time_point seen_at;
  companion::LedgerEntry entry;
  std::uint32_t passes = 0;
};

struct BrowseState {
  WatchProgress status;
  std::filesystem::path settings_path;
  std::filesystem::path ledger_path;
  companion::BrowseSettings settings;
  std::map<std::string, SeenItem> seen;
  std::set<std::string> in_flight;
  // The phones an item not yet sent to all of them has reached, for its
  // version (numbers) at the time; a later try leaves them out.
  struct Reached {
    companion::LedgerEntry entry;
    std::set<std::string> phones;
  };
  std::map<std::string, Reached> reached;
  // Items sent whose move or delete failed, with the version sent: left in
  // place, they are sent again only once that version changes.
  std::map<std::string, companion::LedgerEntry> unmoved;
  companion::Ledger ledger;
  bool roots_applied = false;
};

// What the watched-folder worker waits on while there is nothing to watch:
// the watch switched (on or off), or the slot going with the program.
struct BrowseWake {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t switches = 0;  // guarded by mu
  bool closed = false;         // guarded by mu
  int parked = 0;              // guarded by mu: workers waiting for a switch

  void watch_switched() {
    {
      std::lock_guard lock(mu);
      ++switches;
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

// The slot set-up registers; the state inside is absent until set-up made it.
struct BrowseSlot {
  std::mutex mu;
  std::optional<BrowseState> state;  // guarded by mu
  const std::shared_ptr<BrowseWake> wake = std::make_shared<BrowseWake>();

  BrowseSlot() = default;
  BrowseSlot(const BrowseSlot&) = delete;
  BrowseSlot& operator=(const BrowseSlot&) = delete;
  ~BrowseSlot() { wake->close(); }
};

// Runs fn(state) under the lock (state null while absent) and gives its result.
template <typename F>
auto with_browse_state(const platform::AppHandle& app, F&& fn) {
  const auto slot = app.state<BrowseSlot>();
  if (!slot) return std::forward<F>(fn)(static_cast<BrowseState*>(nullptr));
  std::lock_guard lock(slot->mu);
  return std::forward<F>(fn)(slot->state ? &*slot->state : nullptr);
}

// Equal once "\" became "/" and both were lower-cased; nothing else is normalised.
bool same_folder_path(std::string_view a, std::string_view b);

// Reads both files and makes the state (once; a second call changes nothing).
void create_browse_state(const platform::AppHandle& app, const std::filesystem::path& config_dir);

// Adds one folder unless blank, already shared or the list is full; saves,
// applies and always emits the view.
void add_shared_folder(const platform::AppHandle& app, std::string_view path);
// Hands the list (its first 64 entries) to the running host; nothing without one.
void apply_shared_folders(const platform::AppHandle& app);
// The same for a host start-up has made but not yet published.
void apply_shared_folders(const platform::AppHandle& app, host::Host& host);
// The view as JSON: {"shared", "suggestions", "watch"}.
std::string build_browse_view(const platform::AppHandle& app);
void emit_browse_view(const platform::AppHandle& app);

}  // namespace velkrin::app
