#pragma once
// Starting captures: the window the user was working in (remembered by a
// tracker thread, since the tray and the main window take the focus), the
// capture settings, the table of pending requests the delivery reads, the
// two capture hot keys and cancelling.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/capture/capture_delivery.h"
#include "companion/settings/capture_settings.h"
#include "platform/window_shell.h"

namespace velkrin::app {

inline constexpr std::string_view kPhotoShortcut = "Ctrl+Alt+P";
inline constexpr std::string_view kScanShortcut = "Ctrl+Alt+S";

// The process-wide capture state, registered as a shared state of the app.
struct CaptureState {
  std::mutex foreground_mutex;
  std::optional<ForegroundWindow> last_foreground;  // guarded by foreground_mutex

  std::mutex pending_mutex;
  std::map<std::uint64_t, PendingCapture> pending;  // guarded by pending_mutex

  std::mutex settings_mutex;
  companion::CaptureSettings settings;  // guarded by settings_mutex
  std::filesystem::path settings_path;  // guarded by settings_mutex; empty: memory only
  bool photo_registered = false;        // guarded by settings_mutex
  bool scan_registered = false;         // guarded by settings_mutex

  // Where this run's deliveries put their files (the newest last), so a
  // file saved into a folder chosen for one capture can still be shown.
  std::mutex delivered_mutex;
  std::vector<std::filesystem::path> delivered;  // guarded by delivered_mutex
};

inline constexpr std::size_t kDeliveredKept = 20;

// The app's capture state; registers an empty one on first use.
std::shared_ptr<CaptureState> capture_state(const platform::AppHandle& app);
// A capture's file where it was saved may be revealed from now on: recorded
// before the capture is announced, so a reveal asked on the announcement finds it.
void remember_delivered(const platform::AppHandle& app, const std::filesystem::path& file);

// Set-up: reads capture-settings.json from the configuration folder (none:
// defaults kept in memory), starts the foreground tracker (a thread that
// cannot be made ends the process), registers the hot keys when they are on,
// and hooks the toast's "reveal" action and the delivery of finished
// captures. Main thread.
void set_up_capture(const platform::AppHandle& app, const std::optional<std::filesystem::path>& config_dir);

// One pass of the tracker: remembers the foreground window unless it is this
// program's own, a menu, or a part of the taskbar.
void track_foreground_once(const platform::AppHandle& app);

companion::CaptureSettings current_capture_settings(const platform::AppHandle& app);

// A capture for the remembered window (when it still exists); none when the
// host is not running.
std::optional<std::uint64_t> start_foreground_capture(const platform::AppHandle& app, bool is_scan,
                                                      std::optional<std::filesystem::path> folder);
// Records the capture, remembers what it is for, then starts its dialog
// thread; none when the host is not running.
std::optional<std::uint64_t> request_capture(const platform::AppHandle& app, bool is_scan,
                                             std::optional<ForegroundWindow> target,
                                             std::optional<std::filesystem::path> folder);

// Handles Ctrl+Alt+P and Ctrl+Alt+S presses (only while the hot key setting
// is on); false for any other shortcut.
bool on_capture_shortcut(const platform::AppHandle& app, const platform::Shortcut& shortcut,
                         platform::ShortcutState state);
// Registers or unregisters the two hot keys as the setting says. Main thread.
void register_capture_hotkey(const platform::AppHandle& app);

std::optional<PendingCapture> take_pending_capture(const platform::AppHandle& app, std::uint64_t id);
// Drops the request's pending entry, then cancels the capture when it is in
// progress; false otherwise (or without a host).
bool cancel_capture(const platform::AppHandle& app, std::uint64_t id);

// A finished capture from the host-event bridge: its pending entry is taken
// and, when it is done with a file, delivered on a thread of its own.
void on_capture_finished(const platform::AppHandle& app, std::uint64_t id, bool done,
                         const std::optional<std::filesystem::path>& path, bool scan,
                         const std::optional<std::string>& mime);

}  // namespace velkrin::app
