#pragma once
// What the phone's notification service sends during one Bluetooth session,
// turned into the notification list and desktop toasts, and what the user
// does with a notification sent back as Control Point commands.
//
// Everything here runs on the Bluetooth notification thread and acts on that
// session's AncsSessionState; nothing is shared. `now_ms` is the thread's
// monotonic millisecond clock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "companion/notify/ancs.h"
#include "companion/notify/notification_list.h"
#include "companion/settings/notify_settings.h"

namespace velkrin::app {

inline constexpr std::size_t kMaxListedNotifications = 500;

struct NotifyToast {
  std::string app, title, body;
  std::optional<std::string> positive, negative;
  std::uint32_t uid = 0;
  bool is_call = false;
  bool operator==(const NotifyToast&) const = default;
};
// The list or the app names changed: publish once at the end of the batch.
struct NotifyRefresh {
  bool operator==(const NotifyRefresh&) const = default;
};
using NotifyUpdate = std::variant<NotifyToast, NotifyRefresh>;
using NotifyUpdates = std::vector<NotifyUpdate>;

// Writes one Control Point command with response; true only on Success.
using ControlPointWrite = std::function<bool(const Bytes&)>;

struct AncsSessionState {
  companion::AncsClient requests = companion::ancs_state_new();
  companion::NotificationList list;  // newest first; its settings mirror `settings`
  companion::NotifySettings settings;
  ControlPointWrite control_point;
};

AncsSessionState ancs_session_state_new(companion::NotifySettings settings, ControlPointWrite control_point);
// Replaces the settings as a whole; they apply from the next packet on.
void set_session_settings(AncsSessionState& state, companion::NotifySettings settings);

NotifyUpdates on_notification_source(AncsSessionState& state, ByteView packet, std::uint64_t now_ms);
NotifyUpdates apply_ancs_output(AncsSessionState& state, companion::AncsOutputs outputs, std::uint64_t now_ms);
// False, writing nothing, when the notification is not listed or does not
// offer that action. A negative action that was written removes the
// notification at once.
bool perform_notification_action(AncsSessionState& state, std::uint32_t uid, bool positive);
// The negative action for every listed row that offers one.
void dismiss_all_notifications(AncsSessionState& state);
// The phone went away: everything but the settings is forgotten.
NotifyUpdates reset_ancs_session(AncsSessionState& state);

// The toast a notification makes (hide_previews and app names applied).
NotifyToast notification_toast(const AncsSessionState& state, const companion::AncsNotification& n);
// Perform Notification Action: 02, the UID little-endian, 0 positive or 1 negative.
Bytes ancs_action_command(std::uint32_t uid, bool positive);

}  // namespace velkrin::app
