#pragma once
// The phone-notification feature's shared state: what the Bluetooth
// notification thread found out about the phone and its notifications, the
// user's settings with the file they came from, and the way to send commands
// to that thread. Made once by set-up and registered with the window shell;
// every field sits behind its own lock, taken only for a copy or a
// replacement.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/state/guarded.h"
#include "companion/notify/notification_list.h"
#include "companion/settings/notify_settings.h"

namespace velkrin::app {

// In this order; the view reports them by name (notify_status_name).
enum class NotifyStatus : std::uint8_t { unsupported, bluetooth_off, no_iphone, searching, needs_permission, connected };

std::string_view notify_status_name(NotifyStatus status);

// One phone app seen by the notification client.
struct NotifyApp {
  std::string app_id;
  std::string name;
  bool muted = false;
  bool operator==(const NotifyApp&) const = default;
};

// What the Bluetooth notification thread is asked to do.
struct AncsPerformAction {
  std::uint32_t uid = 0;
  bool positive = false;
};
struct AncsClearAll {};
struct AncsApplySettings {
  companion::NotifySettings settings;
};
struct AncsRetryNow {};
using AncsCommand = std::variant<AncsPerformAction, AncsClearAll, AncsApplySettings, AncsRetryNow>;

// The sending end of the thread's command channel (unbounded, many
// senders). Dropping the last sender closes the channel for the thread.
class AncsCommandSender {
 public:
  virtual ~AncsCommandSender() = default;
  // False when the thread is gone.
  virtual bool send(AncsCommand command) = 0;
};

class NotifyState {
 public:
  NotifyState(companion::NotifySettings settings, std::filesystem::path settings_path)
      : settings(std::move(settings)), settings_path(std::move(settings_path)) {}

  Guarded<std::optional<std::string>> device;
  Guarded<std::vector<companion::NotificationGroup>> groups;
  Guarded<std::vector<NotifyApp>> apps;
  Guarded<companion::NotifySettings> settings;
  Guarded<std::filesystem::path> settings_path;
  Guarded<std::shared_ptr<AncsCommandSender>> command_sender;  // none until the thread runs
  Guarded<NotifyStatus> status{NotifyStatus::unsupported};
};

}  // namespace velkrin::app
