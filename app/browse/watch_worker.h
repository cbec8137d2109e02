#pragma once
// The send-to-phone folder: the "velkrin-watch" thread looks at the folder
// once a second, and an item (a file or a folder directly inside it) that
// has stopped changing goes to every connected phone; afterwards it is moved
// into "Sent", kept (and recorded in watch-sent.json) or deleted. The status
// lives in BrowseState and is shown by the browse view.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/settings/browse_settings.h"
#include "companion/settings/watch_ledger.h"
#include "platform/window_shell.h"

namespace velkrin::app {

inline constexpr std::string_view kSentFolderName = "Sent";
// The highest number a name in "Sent" takes ("report (9999).pdf").
inline constexpr std::uint64_t kMaxSentNumber = 9999;

struct WatchFile {
  std::filesystem::path path;
  std::string rel;  // relative to the watched folder, "/" between names
};

struct WatchItem {
  std::string name;
  std::vector<WatchFile> files;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // for a folder, the newest time seen in it
  bool is_folder = false;
  bool busy = false;    // something in it is still being written, or cannot be read
  bool hidden = false;  // hidden or system attribute
  companion::LedgerEntry entry() const { return {size, modified_ms, files.size()}; }
};

// The items directly inside folder, in byte order of their names: links,
// "Sent" (in any letter case where the file system ignores it) and what
// cannot be read are left out. nullopt when the folder
// cannot be listed.
std::optional<std::vector<WatchItem>> scan_watch_folder(const std::filesystem::path& folder);

// What one pass hands to delivery.
struct WatchQueue {
  std::filesystem::path folder;
  companion::WatchAfter after = companion::WatchAfter::move;
  std::vector<WatchItem> items;
};

// One pass of the worker (without its sleep), at monotonic time now: the
// items that became ready and are now marked in flight.
WatchQueue watch_pass(const platform::AppHandle& app, std::chrono::steady_clock::time_point now);

// The worker's wait before each pass: a second while the watch is on (or
// the host's shared roots are still to be handed over); while it is off,
// until it is switched. False once the program is ending (the shell gone,
// or its browse state with it).
bool wait_for_watch_pass(const std::weak_ptr<platform::ShellRuntime>& weak);
// The worker's loop: a wait, then a pass, until the wait says the program
// is ending. The caller's thread.
void run_watch_worker(std::weak_ptr<platform::ShellRuntime> weak);
// Starts "velkrin-watch" running the loop; it runs until the process ends.
// Set-up goes on without it when the thread cannot be made.
void start_watch_worker(const platform::AppHandle& app);

// Whether a top-level name is the "Sent" folder, on a file system whose
// names compare without letter case (fold_case) or with it.
bool is_sent_folder_name(std::string_view name, bool fold_case);

// The name an item gets in "Sent" on the n-th try (n = 1 is the name itself,
// then "stem (n).ext"; a folder keeps its whole name as the stem).
std::string sent_name(std::string_view name, bool is_folder, std::uint64_t n);

// Sends one item to every connected phone, carries out the after action when
// every phone took it, and releases the item. Blocks; run it as a task.
void send_watched_items(const platform::AppHandle& app, const std::filesystem::path& folder, const WatchItem& item,
                        companion::WatchAfter after);

}  // namespace velkrin::app
