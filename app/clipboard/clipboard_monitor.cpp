/*
 * Records texts copied on the PC into the clipboard history, and runs the background work around
 * it. spawn_sync_task polls until a host with a sync hub is running, sets the history shortcut,
 * starts the monitor on a second thread and stays on its own thread for the prunes. The monitor
 * loop waits for a change and hands it to a pass, which filters the copy by the sync settings
 * before recording it. Both threads hold the shell through weak pointers and lock them only for a
 * step of work, so waiting never keeps it alive.
 */
#include "app/clipboard/clipboard_monitor.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "app/clipboard/clipboard_access.h"
#include "app/clipboard/clipboard_send.h"
#include "app/state/app_state.h"
#include "app/window/window_events.h"
#include "companion/sync/find_url.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "host/service/event_text.h"
#include "host/service/host.h"
#include "host/sync/hub_updates.h"
#include "host/sync/prune_schedule.h"
#include "platform/thread_name.h"

namespace velkrin::app {

namespace {

constexpr auto kMonitorPeriod = std::chrono::milliseconds(600);
constexpr auto kHostPoll = std::chrono::milliseconds(500);
constexpr auto kOpenPause = std::chrono::milliseconds(25);
// Counted in bytes of the clipboard's UTF-16 block, so 4,194,304 bytes are 2,097,152 units.
constexpr std::size_t kMaxTextBlock = 4 * 1024 * 1024;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z alone, whatever the locale; the bytes of a UTF-8 letter such as É must match
    // exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What one change put on the clipboard, gathered in one opening.
struct Copy {
  bool marked_private = false;
  std::optional<std::string> owner;
  std::string text;
};

// Mark, owner and text are read in one opening, so they describe the same copy. Only a failed
// opening gives nullopt; a missing or oversized text block leaves text empty, which the pass then
// drops.
std::optional<Copy> gather(platform::Clipboard& c) {
  if (!open_clipboard_retry(c, kOpenPause)) return std::nullopt;  // this change is lost
  Copy copy;
  copy.marked_private = c.marked_private();
  copy.owner = c.owner_program_path();
  if (c.available(platform::kClipText)) {
    if (const auto block = c.data(platform::kClipText, kMaxTextBlock)) copy.text = platform::clipboard_text_of(*block);
  }
  c.close();
  return copy;
}

}  // namespace

bool excluded_app(std::string_view owner_path, const std::vector<std::string>& exclude_apps) {
  // Either slash ends the directory part: "C:\Tools\notes.exe" and "C:/Tools/notes.exe" both give
  // "notes.exe", which the entry " Notes.EXE " matches and "notes" does not.
  const auto slash = owner_path.find_last_of("\\/");
  const std::string_view name = slash == std::string_view::npos ? owner_path : owner_path.substr(slash + 1);
  for (const auto& entry : exclude_apps) {
    if (ascii_iequal(name, text::trim_white_space(entry))) return true;
  }
  return false;
}

void clipboard_monitor_pass(const platform::AppHandle& app, host::Host& host, std::uint32_t& baseline) {
  auto& clipboard = app_clipboard(app);
  const std::uint32_t seq = clipboard.sequence_number();
  if (seq == baseline) return;
  // Moved before the early returns, so a copy made while recording is off is not picked up when
  // recording is turned on later.
  baseline = seq;  // whatever happens to this change
  if (!host.sync) return;
  // One snapshot serves the whole pass, so a settings change midway cannot mix old and new rules.
  const companion::SyncSettings settings = host.sync->sync_settings_snapshot();
  if (!settings.record_pc_copies) return;
  const auto copy = gather(clipboard);
  // Blank text returns before the digest is touched, so the last real text is still the one
  // remembered.
  if (!copy || text::trim_white_space(copy->text).empty()) return;
  // Seen before any exclusion: a copy kept out still is the last text.
  if (!note_monitor_seen(app, copy->text)) return;
  if (settings.ignore_private && copy->marked_private) return;
  // When the owner is unknown no exclusion can apply, and the copy is recorded.
  if (copy->owner && !settings.exclude_apps.empty() && excluded_app(*copy->owner, settings.exclude_apps)) return;
  // The HTML is fetched only for a copy that passed every filter.
  const auto html = host::sanitize_html_opt(clipboard_html_fragment(clipboard));
  (void)host::record_pc_copy(*host.sync, companion::sync::find_url(copy->text, html), host.sync->pc_name);
}

void run_clipboard_monitor(std::weak_ptr<platform::ShellRuntime> runtime, std::weak_ptr<host::Host> host,
                           std::stop_token stop) {
  platform::Clipboard* clipboard = nullptr;
  std::uint32_t baseline = 0;
  if (auto shell = runtime.lock()) {
    clipboard = &app_clipboard(platform::AppHandle(std::move(shell)));
    baseline = clipboard->sequence_number();
  } else {
    return;
  }
  while (await_clipboard_change(*clipboard, baseline, kMonitorPeriod, stop)) {
    // Strong references last for one pass and are dropped before the next wait; if either object
    // is gone, the loop ends.
    auto shell = runtime.lock();
    auto h = host.lock();
    if (!shell || !h) return;
    clipboard_monitor_pass(platform::AppHandle(std::move(shell)), *h, baseline);
  }
}

void spawn_clipboard_monitor(std::weak_ptr<platform::ShellRuntime> runtime, std::weak_ptr<host::Host> host) {
  try {
    std::thread([runtime = std::move(runtime), host = std::move(host)] {
      platform::set_current_thread_name("clip-monitor");
      // An empty stop token can never request a stop, so this loop ends only when the shell or the
      // host is gone.
      run_clipboard_monitor(runtime, host, {});
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("clipboard monitor not started", {{"error", e.what()}});
  }
}

// Unregistering first lets this be called again with either value, without a second registration
// on top of the first.
void register_history_hotkey(const platform::AppHandle& app, bool enabled) {
  const platform::Shortcut shortcut{std::string(kHistoryShortcut)};
  (void)app.runtime().unregister_shortcut(shortcut);
  if (!enabled) return;
  if (auto registered = app.runtime().register_shortcut(shortcut); !registered) {
    log::warn("history shortcut not registered: " + registered.error().message);
  }
}

void on_history_hotkey(const platform::AppHandle& app) {
  show_main_window(app);
  (void)app.runtime().emit("velkrin://clip-history", "null");
}

void spawn_sync_task(std::weak_ptr<platform::ShellRuntime> runtime) {
  try {
    std::thread([runtime = std::move(runtime)] {
      platform::set_current_thread_name("sync-task");
      std::weak_ptr<host::SyncHub> hub;
      // An unset weak pointer counts as expired, so the body runs at least once.
      while (hub.expired()) {
        {
          // The inner block releases the shell and the host before the sleep below.
          auto shell = runtime.lock();
          if (!shell) return;
          const platform::AppHandle app(shell);
          const auto state = app.state<AppState>();
          if (const auto host = state ? running_host(*state) : nullptr; host && host->sync) {
            register_history_hotkey(app, host->sync->sync_settings_snapshot().history_hotkey);
            spawn_clipboard_monitor(app.weak(), host);
            hub = host->sync;
            // Leaving here, rather than through the loop condition, keeps the monitor from being
            // started twice and lets the prunes begin without another 500 ms sleep.
            break;
          }
        }
        std::this_thread::sleep_for(kHostPoll);
      }
      // This thread is the sync task's own: the prunes run here, at once and
      // every six hours, as long as the shell is there.
      host::run_prune_schedule(hub, [&runtime](std::chrono::seconds period) {
        // The shell is checked after the sleep, so this thread can outlast it by up to one period.
        std::this_thread::sleep_for(period);
        return !runtime.expired();
      });
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("sync task not started", {{"error", e.what()}});
  }
}

}  // namespace velkrin::app
