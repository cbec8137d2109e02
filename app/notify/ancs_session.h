#pragma once
// The Bluetooth notification thread: finds the paired iPhone, opens its
// notification service, subscribes, runs the session until the phone goes,
// waits 10 seconds and starts over. It owns every Bluetooth object and all
// content state; the rest of the program reaches it only through its command
// channel and hears from it through AncsPublisher.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/notify/notify_records.h"
#include "app/notify/wait_queue.h"
#include "app/state/notify_state.h"
#include "core/identity/clock.h"
#include "platform/ble_gatt.h"

namespace velkrin::app {

inline constexpr std::string_view kAncsServiceUuid = "7905F431-B5CE-4E99-A40F-4B1E122D00D0";
inline constexpr std::string_view kAncsNotificationSourceUuid = "9FBF120D-6301-42D9-8C58-25E699A21DBD";
inline constexpr std::string_view kAncsControlPointUuid = "69D1D8F3-45E1-49A8-9821-9BBDFDAAD9D9";
inline constexpr std::string_view kAncsDataSourceUuid = "22EAC6E9-24D6-4BB5-BE44-B36ACE7C7BFB";

inline constexpr std::chrono::seconds kAncsRetryWait{10};
inline constexpr std::chrono::milliseconds kAncsSessionTick{250};

// What the thread tells the rest of the program; called on the thread.
class AncsPublisher {
 public:
  virtual ~AncsPublisher() = default;
  // Stores the link status and phone name and publishes the view.
  virtual void set_notify_status(NotifyStatus status, std::optional<std::string> device) = 0;
  virtual std::optional<std::string> notify_device() = 0;
  // Publishes the session's list.
  virtual void set_ancs_status(const AncsSessionState& state) = 0;
  // Shows the batch's toasts; publishes once when it holds a refresh.
  virtual void show_notification_toast(const NotifyUpdates& batch, const AncsSessionState& state) = 0;
};

using AncsCommandQueue = WaitQueue<AncsCommand>;

// The command channel: the sender closes the queue when it is destroyed.
std::pair<std::shared_ptr<AncsCommandSender>, std::shared_ptr<AncsCommandQueue>> make_ancs_command_channel();

struct AncsStart {
  std::shared_ptr<platform::BleAdapter> adapter;
  std::shared_ptr<AncsCommandQueue> commands;
  companion::NotifySettings settings;
  std::shared_ptr<AncsPublisher> publisher;
  const identity::MonotonicClock* clock = &identity::steady_clock();
};

// The thread body. Returns once no sender of the command channel is left
// (a running session is torn down first).
void ancs_session(AncsStart start);

}  // namespace velkrin::app
