#pragma once
// The environment variables the program reads, taken once by the process
// entry and registered as a shared state, so that set-up and host start-up
// read them there (and tests give their own).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ble_gatt.h"

namespace velkrin::app {

struct StartupEnvironment {
  std::optional<std::string> computer_name;  // platform::computer_name()
  std::optional<std::string> user_profile;   // USERPROFILE
  std::optional<std::string> home;           // HOME
  std::optional<std::string> dev_token;      // VELKRIN_DEV_TOKEN
  std::optional<std::string> log_filter;     // VELKRIN_LOG
  // VELKRIN_TEST_LOOPBACK: the session port (0: any free one) of a run that
  // binds 127.0.0.1 only, with discovery and mDNS off; for the tests, which
  // must never listen on the machine's own interfaces.
  std::optional<std::uint16_t> loopback_session_port;
  // Tests of other handlers turn the host start-up off, and the clipboard
  // watch and monitor, which would take the test clipboard's texts as seen.
  bool start_host = true;
  bool clipboard_tasks = true;
  // The watched folder's worker; tests of its pass run the pass themselves.
  bool watch_worker = true;
  // The key update installers must be signed with; none: the maker's. The
  // program never sets it; test programs give the test key.
  std::optional<std::string> update_public_key = std::nullopt;
  // The Bluetooth adapter the notification thread uses; null: the system's.
  // Test hosts give a scripted one.
  std::shared_ptr<platform::BleAdapter> ble_adapter = nullptr;
};

// VELKRIN_TEST_LOOPBACK's value as a port: decimal digits up to 65535;
// anything else (or unset) is no loopback run.
std::optional<std::uint16_t> loopback_port_from(const std::optional<std::string>& text);

}  // namespace velkrin::app
