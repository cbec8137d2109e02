#pragma once
// A scripted Bluetooth LE side for the notification client's tests: paired
// devices that open or refuse, a notification service that is there or not,
// characteristics that subscribe or refuse, and a phone that answers Control
// Point requests on Data Source the way the published notification-service
// formats describe, cut into (MTU - 3)-byte values. Written from those
// formats, not from the client.
//
// The phone's side runs on the thread that writes the Control Point; values
// reach the client's handlers on that thread or the test's.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ble_gatt.h"

namespace velkrin::app::testing {

using Packet = std::vector<std::uint8_t>;

struct PhoneNotification {
  std::string app_id, title, subtitle, message, date, positive, negative;
};

class FakeCharacteristic final : public platform::GattCharacteristic {
 public:
  std::expected<bool, std::string> subscribe() override;
  bool write_with_response(std::vector<std::uint8_t> bytes) override;
  bool on_value(std::function<void(std::vector<std::uint8_t>)> handler) override;
  void clear_value_handler() override;

  // Sends a value to the client as the phone would; false without a handler.
  bool notify(const Packet& value);

  std::expected<bool, std::string> subscribe_answer = true;
  // Called for each write; its answer is the write's result.
  std::function<bool(const Packet&)> on_write;
  std::vector<Packet> writes() const;
  bool subscribed() const;

 private:
  mutable std::mutex mu_;
  std::function<void(std::vector<std::uint8_t>)> handler_;  // guarded by mu_
  std::vector<Packet> writes_;                             // guarded by mu_
  bool subscribed_ = false;                                // guarded by mu_
};

// A phone offering the notification service.
class FakePhone final : public platform::BleDevice {
 public:
  FakePhone();
  std::expected<std::shared_ptr<platform::GattService>, std::string> open_service(std::string_view uuid) override;
  bool on_link_lost(std::function<void()> handler) override;
  void clear_link_handler() override;

  // ---- Script ----
  std::optional<std::string> open_error;  // open_service fails with it
  bool offers_service = true;
  std::set<std::string> missing;  // characteristic UUIDs not offered
  std::size_t mtu = 23;           // Data Source values carry mtu - 3 bytes
  bool answer_requests = true;    // Control Point requests are answered at once
  std::map<std::uint32_t, PhoneNotification> notifications;
  std::map<std::string, std::string> app_names;
  // Control Point writes that name these UIDs fail.
  std::set<std::uint32_t> refuse_uids;

  // Changes to the script while the client runs.
  void set_notification(std::uint32_t uid, PhoneNotification n);
  void set_answering(bool on);
  void refuse_writes_for(std::uint32_t uid);

  // ---- The phone's actions ----
  // Notification Source: EventID, EventFlags, CategoryID, CategoryCount, UID (LE).
  bool announce(std::uint8_t event, std::uint8_t flags, std::uint8_t category, std::uint32_t uid);
  void drop_link();

  // ---- What happened ----
  std::size_t opens() const;
  std::vector<Packet> control_point_writes() const { return control_point->writes(); }

  std::shared_ptr<FakeCharacteristic> notification_source, control_point, data_source;

 private:
  bool answer(const Packet& request);
  void send_data(const Packet& response);

  mutable std::mutex mu_;
  std::function<void()> link_handler_;  // guarded by mu_
  std::size_t opens_ = 0;               // guarded by mu_
};

class FakeAdapter final : public platform::BleAdapter {
 public:
  std::expected<std::vector<platform::PairedBleDevice>, std::string> paired_devices() override;

  std::optional<std::string> search_error;
  std::vector<platform::PairedBleDevice> devices;
  std::size_t searches() const;

 private:
  mutable std::mutex mu_;
  std::size_t searches_ = 0;  // guarded by mu_
};

}  // namespace velkrin::app::testing
