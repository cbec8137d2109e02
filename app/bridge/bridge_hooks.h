#pragma once
// What the host-event bridge asks of the Windows integrations (the tray, the
// clipboard, the local-input guard of remote control, remote.json and the
// hand-off of finished captures). The integrations register one BridgeHooks
// as a shared state and fill what they provide; the bridge skips every step
// whose hook is empty. Each hook may be called from any thread; only the
// clipboard write and open_in_explorer tell their failure.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/window_shell.h"

namespace velkrin::app {

struct BridgeHooks {
  // Renews the tray's status line and tooltip from the current links.
  std::function<void()> update_tray_status;
  // Puts text (and, when given, its HTML) on the PC clipboard; the
  // clipboard's failure text when it could not be written.
  std::function<std::expected<void, std::string>(const std::string& text, const std::optional<std::string>& html)>
      write_clipboard_html;
  // Runs the local-input guard while run is true, stops it otherwise.
  std::function<void(bool run)> start_remote_guard;
  // Writes remote.json from the permission map (device id -> allowed).
  std::function<void(const std::map<std::string, bool, std::less<>>& permissions)> save_remote_permissions;
  // A capture reached a final state: takes its pending request (if any) and,
  // when it is done with a file, pastes that into the application it was
  // asked for. The bridge calls it once per final capture event.
  struct FinishedCapture {
    std::uint64_t id = 0;
    bool done = false;  // state "done" with a path
    std::optional<std::filesystem::path> path;
    bool deliver = false;  // the capture's delivery flag
    bool scan = false;
    std::optional<std::string> mime;
  };
  std::function<void(const FinishedCapture&)> capture_finished;

  // Used by the commands as well.
  // Opens a folder in the system's file manager; a failure is the
  // translated text to show where the user asked.
  std::function<std::expected<void, std::string>(const std::filesystem::path& folder)> open_in_explorer;
  // The Windows build number; 0 when it cannot be read.
  std::function<std::uint32_t()> windows_build_number;
  // Reads the PC clipboard and queues it for the phones (its own toast when
  // the clipboard holds nothing to send).
  std::function<void()> send_clipboard_to_phone;
  // Builds the tray menu in the current language and puts it on the tray
  // icon; false when the icon or the menu could not be had (the old menu stays).
  std::function<bool()> rebuild_tray_menu;
};

// The open_in_explorer hook of the application's BridgeHooks; without one,
// the translated failure to open a folder.
std::expected<void, std::string> open_in_explorer(const platform::AppHandle& app,
                                                  const std::filesystem::path& folder);

}  // namespace velkrin::app
