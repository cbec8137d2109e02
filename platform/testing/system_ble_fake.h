#pragma once
// The real Bluetooth LE adapter (system_ble_adapter) against in-process
// fakes of the system's Bluetooth classes, which show the given devices as
// the paired ones: the adapter's searches, GATT sessions, lookups, writes and
// events reach each device's own services and characteristics. Windows only
// (there the adapter drives the Windows Runtime, which the fakes stand in
// for under wine); the Linux build has no adapter to fake.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ble_gatt.h"

namespace velkrin::platform::testing {

struct FakeSystemDevice {
  std::string name;
  std::shared_ptr<BleDevice> device;
  bool opens = true;  // false: opening it fails, as a device out of reach
};

// What the adapter asked of the system.
struct FakeSystemRecord {
  std::vector<bool> pairing_states;  // each search's selector: paired devices (true) or not
  int sessions = 0;                  // GATT sessions opened
  int sessions_maintained = 0;       // of those, set to keep the connection
  std::vector<int> cache_modes;      // each service and characteristic lookup's cache mode (1: uncached)
  int value_handlers = 0;            // value-changed handlers registered now
  int link_handlers = 0;             // connection-status handlers registered now
};

class FakeSystemBle {
 public:
  virtual ~FakeSystemBle() = default;
  virtual FakeSystemRecord record() const = 0;
};

// Installs the fakes until the returned object goes; a search fails with the
// system's "device not available" when search_fails. One at a time.
std::unique_ptr<FakeSystemBle> fake_system_ble(std::vector<FakeSystemDevice> devices, bool search_fails = false);

}  // namespace velkrin::platform::testing
