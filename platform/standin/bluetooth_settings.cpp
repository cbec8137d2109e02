/*
 * Opens nothing: each call fails with the same text for the user.
 */
#include "platform/bluetooth_settings.h"

namespace velkrin::platform {

std::expected<void, std::string> open_bluetooth_settings() {
  return std::unexpected(std::string("this system has no Bluetooth settings page to open"));
}

}  // namespace velkrin::platform
