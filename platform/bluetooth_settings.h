#pragma once
// The system's Bluetooth settings page, opened for the user (Windows:
// explorer.exe with "ms-settings:bluetooth"). Linux has no such page: the
// stand-in starts nothing and says so. Any thread.
#include <expected>
#include <string>

namespace velkrin::platform {

std::expected<void, std::string> open_bluetooth_settings();

}  // namespace velkrin::platform
