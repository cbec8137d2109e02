#pragma once
// The user-interface side of phone notifications: the JSON view of
// NotifyState pushed as "velkrin://notifications", the desktop toasts with
// their XML and activation, notify.json, the hand-over of commands to the
// Bluetooth notification thread, and that thread's start.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <thread>

#include "app/notify/ancs_session.h"
#include "app/notify/notify_records.h"
#include "app/state/notify_state.h"
#include "platform/ble_gatt.h"
#include "platform/window_shell.h"

namespace velkrin::app {

inline constexpr std::string_view kNotifyEvent = "velkrin://notifications";
inline constexpr std::string_view kToastAppId = "app.velkrin.companion";

// {status, device, settings, groups, apps}; the defaults when no
// NotifyState is registered.
std::string notify_view(const platform::AppHandle& app);
void emit_notifications(const platform::AppHandle& app);

// Control characters other than line feed (and 127-159) dropped; " & ' < >
// as entities.
std::string xml_escape(std::string_view text);
// The toast document: no white space between elements.
std::string notification_toast_xml(const NotifyToast& toast);

// What a toast's activation arguments ask for: an action on a notification,
// or (anything else) the main window.
struct ToastActivation {
  bool open_window = true;
  std::uint32_t uid = 0;
  bool positive = false;
};
ToastActivation parse_toast_activation(std::string_view arguments);
void on_toast_activated(const platform::AppHandle& app, std::string_view arguments);

// One toast per toast request, then one publish when the batch held a refresh.
void show_notification_toast(const platform::AppHandle& app, const NotifyUpdates& batch,
                             const AncsSessionState& state);
// Publishes the session's groups and apps and emits.
void set_ancs_status(const platform::AppHandle& app, const AncsSessionState& state);

// False when the notification thread does not run.
bool send_notify_command(const platform::AppHandle& app, AncsCommand command);
// Failures are ignored: the settings in memory stay as set.
void save_notify_settings(const NotifyState& state);

// Starts the notification thread with the adapter and stores the sending end
// of its command channel in NotifyState; with no adapter (every build here)
// the status stays "unsupported" and no thread starts. The thread holds the
// application until its channel's sender is dropped; the program lets it
// run to the end (detach), tests drop the sender and join. A thread that
// cannot be started stops the process ("ancs thread").
std::optional<std::thread> start_notification_thread(const platform::AppHandle& app,
                                                     std::shared_ptr<platform::BleAdapter> adapter,
                                                     const identity::MonotonicClock& clock = identity::steady_clock());

}  // namespace velkrin::app
