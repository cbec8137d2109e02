#pragma once
// Bluetooth LE as a GATT client of paired devices: list the paired LE
// devices, open one, keep a GATT session to it, find a service and its
// characteristics by UUID, subscribe to notifications, write with response,
// and hear values and a lost link.
//
// Every call blocks its caller until the system answers, at most
// kBleCallTimeout; a call that runs out of time fails with its own error.
// Value and link handlers run on threads the system picks: they must only
// hand the event on.
//
// Windows: the Windows Runtime's Bluetooth LE classes (a system without them
// fails the search, as with Bluetooth off). Linux has no stack here:
// system_ble_adapter() gives none and the feature stays off.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::platform {

inline constexpr std::chrono::seconds kBleCallTimeout{30};

class GattCharacteristic {
 public:
  virtual ~GattCharacteristic() = default;
  // Writes the client configuration descriptor with Notify: true when the
  // device answered Success, false when it refused; an error when the call
  // itself failed.
  virtual std::expected<bool, std::string> subscribe() = 0;
  // Write with response: true only when it completed with Success.
  virtual bool write_with_response(std::vector<std::uint8_t> bytes) = 0;
  // The handler gets each value whole. False when registering failed. One
  // handler at a time; clear_value_handler removes it and waits for a
  // running call of it to end.
  virtual bool on_value(std::function<void(std::vector<std::uint8_t>)> handler) = 0;
  virtual void clear_value_handler() = 0;
};

class GattService {
 public:
  virtual ~GattService() = default;
  // The first characteristic with that UUID, read past any cache; nullptr
  // when the service has none; an error when the lookup failed.
  virtual std::expected<std::shared_ptr<GattCharacteristic>, std::string> characteristic(std::string_view uuid) = 0;
};

class BleDevice {
 public:
  virtual ~BleDevice() = default;
  // Opens a GATT session to the device that keeps the connection up while
  // the returned service (or anything taken from it) lives, and finds the
  // service with that UUID, read past any cache: nullptr when the device
  // does not offer it; an error when a call failed.
  virtual std::expected<std::shared_ptr<GattService>, std::string> open_service(std::string_view uuid) = 0;
  // Called when the device reports that its connection was lost. False
  // when registering failed. clear_link_handler removes it and waits for a
  // running call of it to end.
  virtual bool on_link_lost(std::function<void()> handler) = 0;
  virtual void clear_link_handler() = 0;
};

struct PairedBleDevice {
  std::string name;  // as the system shows it; empty when it could not be read
  std::shared_ptr<BleDevice> device;
};

class BleAdapter {
 public:
  virtual ~BleAdapter() = default;
  // The paired LE devices that could be opened, in the system's order; an
  // error when the search itself failed (Bluetooth off or unavailable).
  virtual std::expected<std::vector<PairedBleDevice>, std::string> paired_devices() = 0;
};

// The system's Bluetooth LE, or nullptr when this build has none.
std::shared_ptr<BleAdapter> system_ble_adapter();

}  // namespace velkrin::platform
