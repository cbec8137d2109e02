/*
 * Opens the Bluetooth page of Windows Settings by handing its ms-settings address to explorer.exe,
 * and returns the shell's result code as text when the start fails.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/bluetooth_settings.h"

namespace velkrin::platform {

std::expected<void, std::string> open_bluetooth_settings() {
  // ShellExecute reports success as a value above 32.
  const auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", L"explorer.exe", L"ms-settings:bluetooth", nullptr, SW_SHOWNORMAL));
  if (r > 32) return {};
  return std::unexpected(std::string("explorer.exe could not be started (") + std::to_string(r) + ")");
}

}  // namespace velkrin::platform
