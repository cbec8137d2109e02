#pragma once
#include <atomic>
// The state the window shell, the commands, the host-event bridge, host
// start-up and the integrations share. Made once by the process entry,
// registered with the window shell under its type, alive until the process
// ends. Every field sits behind its own lock (Guarded); nobody holds two of
// them at once.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/state/guarded.h"
#include "app/state/outbox_queue.h"
#include "app/state/payload_cache.h"
#include "companion/settings/device_settings.h"
#include "core/log/log.h"

namespace velkrin::host {
class Host;
struct ServerInfo;
struct StartFailure;
}  // namespace velkrin::host

namespace velkrin::host::events {
struct PairingOffer;
}  // namespace velkrin::host::events

namespace velkrin::app {

inline constexpr std::uint16_t kDefaultHttpsPort = 41772;

// Kept in memory only: every start begins with these values.
struct AppSettings {
  std::uint64_t clipboard_poll_ms = 750;
  std::uint16_t https_port = kDefaultHttpsPort;
  std::string bind_addr = "0.0.0.0";  // numeric address every host socket binds
  bool clipboard_watch = false;
  bool clipboard_autocopy = true;
  bool autostart = false;
  bool open_links_auto = true;
};

class AppState {
 public:
  explicit AppState(std::uint16_t https_port) {
    AppSettings s;
    s.https_port = https_port;
    app_settings.set(s);
  }

  Guarded<AppSettings> app_settings;
  Guarded<std::shared_ptr<log::LogGuard>> log_guard;
  Guarded<companion::DeviceSettings> device_settings;
  Guarded<std::filesystem::path> device_settings_path;
  Guarded<std::optional<std::string>> saved_language;  // none: the system's languages decide
  Guarded<std::shared_ptr<host::Host>> host_slot;      // set once, at the end of host start-up
  // Set when quitting begins: a host whose start-up ends after that is
  // stopped by start-up itself.
  std::atomic<bool> quitting{false};
  Guarded<PayloadCache> payload_cache;
  Guarded<OutboxQueue> outbox_queue;
  Guarded<std::shared_ptr<const host::ServerInfo>> server_info_copy;
  // Why host start-up failed, for a page opened afterwards; none before or
  // after a start that succeeded.
  Guarded<std::shared_ptr<const host::StartFailure>> start_failure;
  Guarded<std::filesystem::path> log_dir;
  // The last text the clipboard watch and sends took as seen, and the
  // clipboard monitor's own: one would otherwise swallow the other's copies.
  Guarded<std::optional<Digest>> last_clip_digest;
  Guarded<std::optional<Digest>> monitor_clip_digest;

  // A text the program itself puts on the clipboard (or sends): neither the
  // watch nor the monitor takes it as new.
  void mark_own_clipboard_text(const Digest& digest) {
    last_clip_digest.set(digest);
    monitor_clip_digest.set(digest);
  }
  // The open pairing window as the pages show it; none while none is open.
  Guarded<std::shared_ptr<const host::events::PairingOffer>> pairing_offer;
};

// A new reference to the running host, or nullptr before start-up stored it.
inline std::shared_ptr<host::Host> running_host(const AppState& state) { return state.host_slot.get(); }

}  // namespace velkrin::app
