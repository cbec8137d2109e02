/*
 * Carries a capture from its request to its delivery. A tracker thread keeps the last foreground
 * window of another program; a shortcut or start_foreground_capture picks the target, and
 * request_capture stores it under the capture's id and runs the dialog on its own thread. When the
 * bridge reports the end, on_capture_finished takes that entry out and delivers on a further
 * thread. The state lives in one CaptureState per application, with separate mutexes for settings,
 * foreground, pending and delivered, and set_up_capture connects the parts.
 */
#include "app/capture/capture_requests.h"

#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <system_error>
#include <thread>

#include "app/bridge/bridge_hooks.h"
#include "app/bridge/host_access.h"
#include "app/capture/capture_reveal.h"
#include "app/window/window_events.h"
#include "companion/catalog/catalog.h"
#include "core/log/log.h"
#include "host/service/host.h"
#include "platform/browser_window.h"
#include "platform/process.h"
#include "platform/thread_name.h"

namespace velkrin::app {

namespace {

using namespace std::chrono_literals;

// A window that is in front for less than this can be missed by the tracker.
constexpr auto kTrackEvery = 250ms;
// Window classes such as menus and the taskbar, which come to the front while the user is on the
// way to the tray. Remembering one would displace the application the capture is meant for.
constexpr std::array<std::string_view, 6> kNeverRemembered = {
    "#32768", "Shell_TrayWnd", "Shell_SecondaryTrayWnd", "NotifyIconOverflowWindow", "Windows.UI.Core.CoreWindow",
    "TopLevelWindowForOverflowXamlIsland"};

// Null while there is no host or it has no tools; callers have to test for it.
std::shared_ptr<host::capture::CaptureTool> tool_of(const std::shared_ptr<host::Host>& host) {
  return host && host->tools ? host->tools->capture : nullptr;
}

// The runtime is held only for one look and released before the sleep, so this detached thread
// does not keep the program alive while it waits. Once the runtime is gone, the loop ends at its
// next turn.
void track_loop(std::weak_ptr<platform::ShellRuntime> weak) {
  platform::set_current_thread_name("foreground");
  for (;;) {
    {
      const auto runtime = weak.lock();
      if (!runtime) return;  // the program is ending
      track_foreground_once(platform::AppHandle(runtime));
    }
    std::this_thread::sleep_for(kTrackEvery);
  }
}

// Parsing runs without exceptions: malformed text gives a discarded value, which is not an object
// and ends the call. With a path present, any action but "reveal" opens the main window.
void on_notification_action(const platform::AppHandle& app, const platform::NotificationAction& action) {
  if (!action.data) return;
  const auto data = nlohmann::json::parse(*action.data, nullptr, false);
  if (!data.is_object()) return;
  const auto it = data.find("velkrin_capture_path");
  if (it == data.end() || !it->is_string()) return;
  if (action.action_id == "reveal") {
    // A file that can't be shown, for instance because it was moved since, still gets the user a
    // response: the main window.
    if (auto shown = reveal_capture_file(app, it->get<std::string>()); !shown) {
      log::info("show in folder from the notification: " + shown.error());
      show_main_window(app);
    }
    return;
  }
  show_main_window(app);
}

}  // namespace

// Each call adds one entry, so dropping the single oldest one is enough to keep the list within
// kDeliveredKept.
void remember_delivered(const platform::AppHandle& app, const std::filesystem::path& file) {
  const auto state = capture_state(app);
  std::lock_guard lock(state->delivered_mutex);
  state->delivered.push_back(file);
  if (state->delivered.size() > kDeliveredKept) state->delivered.erase(state->delivered.begin());
}

// Two threads may both find nothing and both register. Reading the state again gives both the one
// that was kept, so they share the same mutexes.
std::shared_ptr<CaptureState> capture_state(const platform::AppHandle& app) {
  if (auto s = app.state<CaptureState>()) return s;
  app.manage(std::make_shared<CaptureState>());  // a second registration keeps the first
  return app.state<CaptureState>();
}

// The settings are read before the hotkeys are registered, because the registration depends on
// them. The inner block ends the lock first, since register_capture_hotkey takes the same mutex.
// Without a config directory the default settings stay.
void set_up_capture(const platform::AppHandle& app, const std::optional<std::filesystem::path>& config_dir) {
  const auto state = capture_state(app);
  {
    std::lock_guard lock(state->settings_mutex);
    if (config_dir) {
      state->settings_path = *config_dir / "capture-settings.json";
      state->settings = companion::read_capture_settings(state->settings_path);
    }
  }
  try {
    std::thread(track_loop, app.weak()).detach();
  } catch (const std::system_error& e) {
    // Capture requests from the tray and the windows need the last
    // foreground window; without its tracker the program does not start.
    log::error(std::string("failed to spawn thread: ") + e.what());
    // terminate runs no destructors, so the message has to be written out before it.
    log::flush();
    std::terminate();
  }
  register_capture_hotkey(app);
  (void)app.runtime().register_action_types(
      {platform::NotificationActionType{"velkrin.capture", {{"reveal", companion::t("capture.notify.action")}}}});
  // The runtime keeps this callback; a strong handle inside it would make the runtime hold itself
  // alive.
  app.runtime().on_notification_action([weak = app.weak()](const platform::NotificationAction& action) {
    if (auto runtime = weak.lock()) on_notification_action(platform::AppHandle(std::move(runtime)), action);
  });
  // BridgeHooks has to be registered with the application before this point, or the hook is not
  // set.
  if (const auto hooks = app.state<BridgeHooks>()) {
    hooks->capture_finished = [weak = app.weak()](const BridgeHooks::FinishedCapture& c) {
      if (auto runtime = weak.lock()) {
        on_capture_finished(platform::AppHandle(std::move(runtime)), c.id, c.done, c.path, c.scan, c.mime);
      }
    };
  }
}

// Each early return leaves the earlier window remembered, which is what makes a request from our
// own page mean the application used before it.
void track_foreground_once(const platform::AppHandle& app) {
  const auto hwnd = platform::foreground_window();
  const auto facts = platform::window_facts(hwnd);
  // Our own windows are never the target: the program's, and the browser
  // window that shows our pages (its process is another program's).
  if (!facts || facts->process_id == platform::current_process_id() || platform::is_own_page_window(hwnd)) return;
  auto info = window_info(hwnd);
  // The window can close between the two queries, so this second answer is tested as well.
  if (!info) return;
  if (std::find(kNeverRemembered.begin(), kNeverRemembered.end(), info->class_name) != kNeverRemembered.end()) return;
  const auto state = capture_state(app);
  std::lock_guard lock(state->foreground_mutex);
  state->last_foreground = std::move(info);
}

companion::CaptureSettings current_capture_settings(const platform::AppHandle& app) {
  const auto state = capture_state(app);
  std::lock_guard lock(state->settings_mutex);
  return state->settings;
}

// The remembered window may have closed since the tracker saw it. The capture then goes on without
// a target and is saved instead of pasted.
std::optional<std::uint64_t> start_foreground_capture(const platform::AppHandle& app, bool is_scan,
                                                      std::optional<std::filesystem::path> folder) {
  std::optional<ForegroundWindow> target;
  {
    const auto state = capture_state(app);
    std::lock_guard lock(state->foreground_mutex);
    target = state->last_foreground;
  }
  if (target && !platform::is_window(target->hwnd)) target.reset();
  return request_capture(app, is_scan, std::move(target), std::move(folder));
}

// Returns nothing when no capture tool is running. A folder given by the caller comes before the
// one in the settings; if either applies, the file goes there and the target gets no paste.
std::optional<std::uint64_t> request_capture(const platform::AppHandle& app, bool is_scan,
                                             std::optional<ForegroundWindow> target,
                                             std::optional<std::filesystem::path> folder) {
  const auto tool = tool_of(running_host(app));
  if (!tool) return std::nullopt;
  const auto settings = current_capture_settings(app);
  const auto id = tool->create_capture(is_scan, settings.original_photos);
  if (!folder && settings.destination.mode == companion::DestinationMode::folder) {
    folder = settings.destination.folder;
  }
  // The request is remembered before its dialog runs: a capture that ends
  // at once must still find what it was for.
  {
    const auto state = capture_state(app);
    std::lock_guard lock(state->pending_mutex);
    state->pending[id] = PendingCapture{std::move(target), std::move(folder), std::chrono::steady_clock::now()};
  }
  try {
    // The thread outlives this call, so it holds its own reference to the tool.
    std::thread([tool, id] {
      platform::set_current_thread_name("capture");
      tool->capture_dialog(id);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(std::string("capture not started: ") + e.what());
    tool->cancel(id);  // nothing would ever drive it
  }
  log::info("capture requested", {{"id", id}, {"kind", is_scan ? "Scan" : "Photo"}});
  return id;
}

// The result says whether the shortcut is one of ours, not whether a capture began: a key release,
// or a press while the hotkey is switched off, also returns true.
bool on_capture_shortcut(const platform::AppHandle& app, const platform::Shortcut& shortcut,
                         platform::ShortcutState state) {
  const bool scan = shortcut.accelerator == kScanShortcut;
  if (!scan && shortcut.accelerator != kPhotoShortcut) return false;
  // A press and its release both arrive here; acting on both would start two captures.
  if (state != platform::ShortcutState::pressed) return true;
  if (!current_capture_settings(app).hotkey) return true;
  // Pressed while our own page is in front, the key means the application
  // the user came from, as a request from the tray or the page does.
  const auto front = platform::foreground_window();
  if (platform::is_own_page_window(front)) {
    start_foreground_capture(app, scan, std::nullopt);
    return true;
  }
  // The window is read at the moment of the press, since the tracker's answer may be up to 250 ms
  // old.
  request_capture(app, scan, window_info(front), std::nullopt);
  return true;
}

// Brings the registrations in line with the setting and can be called again after a change. A flag
// is set only on success, so a refused shortcut is tried again next time and a registered one is
// not registered twice. The settings mutex is held throughout, so a caller must not hold it.
void register_capture_hotkey(const platform::AppHandle& app) {
  const auto state = capture_state(app);
  std::lock_guard lock(state->settings_mutex);
  const bool on = state->settings.hotkey;
  for (auto [name, registered] : {std::pair{kPhotoShortcut, &state->photo_registered},
                                  std::pair{kScanShortcut, &state->scan_registered}}) {
    const platform::Shortcut shortcut{std::string(name)};
    if (on && !*registered) {
      if (auto done = app.runtime().register_shortcut(shortcut); done) {
        *registered = true;
      } else {
        log::warn("capture hotkey not registered: " + done.error().message);
      }
    } else if (!on && *registered) {
      (void)app.runtime().unregister_shortcut(shortcut);
      *registered = false;
    }
  }
}

// Finding and removing happen under one lock, so if a cancel and a finish race for an id, only one
// of them gets the request.
std::optional<PendingCapture> take_pending_capture(const platform::AppHandle& app, std::uint64_t id) {
  const auto state = capture_state(app);
  std::lock_guard lock(state->pending_mutex);
  const auto node = state->pending.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// The request is dropped before the tool is told, so a finish reported meanwhile finds nothing and
// delivers nothing.
bool cancel_capture(const platform::AppHandle& app, std::uint64_t id) {
  (void)take_pending_capture(app, id);
  const auto tool = tool_of(running_host(app));
  return tool && tool->cancel(id);
}

// The request is taken out before the result is looked at, so a failed capture leaves no entry
// behind. An id that was cancelled or never requested here is ignored.
void on_capture_finished(const platform::AppHandle& app, std::uint64_t id, bool done,
                         const std::optional<std::filesystem::path>& path, bool scan,
                         const std::optional<std::string>& mime) {
  auto pending = take_pending_capture(app, id);
  if (!pending || !done || !path) return;
  const auto tool = tool_of(running_host(app));
  if (!tool) return;
  // The parameters are references that end with this call, so the work holds copies. Its handle is
  // a strong one, which keeps the runtime alive until the delivery is over.
  auto work = [app, file = *path, mime = mime.value_or(""), scan, pending = std::move(*pending),
               pictures = tool->captures_dir()] {
    platform::set_current_thread_name("capture-deliver");
    (void)deliver_capture(app, file, mime, scan, pending, pictures);
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    log::warn(std::string("capture not delivered: ") + e.what());
  }
}

}  // namespace velkrin::app
