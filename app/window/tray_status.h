#pragma once
// The tray's view of the connections: the disabled status entry at the top
// of the tray menu, the tray icon's tooltip and the event
// "velkrin://tray-status" {line, key} to the pages. Worked out afresh at
// every update from the host's live sessions, its nearby phones and the
// trust store; nothing is cached.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/guarded.h"
#include "companion/catalog/status_text.h"
#include "platform/window_shell.h"

namespace velkrin::host {
class Host;
}

namespace velkrin::app {

inline constexpr std::string_view kTrayId = "velkrin";
inline constexpr std::string_view kTrayMenuId = "tray";
inline constexpr std::string_view kTrayStatusEvent = "velkrin://tray-status";
inline constexpr std::chrono::seconds kNearbyWindow{45};
inline constexpr std::chrono::seconds kTrayRefreshInterval{15};
inline constexpr std::size_t kTooltipMaxChars = 120;

// The tray menu's status entry, once set-up (or a language change) has
// built the menu. Registered as a shared state; any thread.
struct TrayStatusItem {
  struct Entry {
    std::string menu_id;
    std::string entry_id;
  };
  Guarded<std::optional<Entry>> entry;
};

// What the tray shows: Connected (the phones with a live session, sorted by
// name in byte order, equal names in table order), Nearby (a paired phone
// without a session was seen less than 45 s ago) or Off.
struct TrayState {
  companion::TrayLinkState link;
  std::string_view key() const;  // "connected", "nearby", "off"
};

// The state for a host (nullptr: not started, Off) at the instant now. Takes
// the host's locks one at a time, each only for a copy.
TrayState tray_state_of(host::Host* host, std::chrono::steady_clock::time_point now);

// "tray.tooltip" with the status line; more than 120 characters (Unicode
// scalar values) become the first 119 and "…".
std::string tray_tooltip(std::string_view status_line);

// Works the state out and sets the status entry, the tooltip and the event;
// every failure is ignored. Main thread (a language change, the refresh).
void update_tray_status(const platform::AppHandle& app);

// update_tray_status, posted to the main thread; returns at once. What
// another thread calls (the host-event bridge on host threads): it never
// waits for the main thread, so it cannot deadlock with a lock its caller
// holds. A loop that has ended drops the request.
void request_tray_status_update(const platform::AppHandle& app);

// The body of the tray-refresh thread: every 15 s a posted update; ends when
// the application is gone. Holds the application only weakly.
void refresh_tray_loop(std::weak_ptr<platform::ShellRuntime> app,
                       std::chrono::milliseconds interval = kTrayRefreshInterval);

}  // namespace velkrin::app
