#pragma once
// The bodies of the general, settings, pairing, device, file and language
// commands. Each runs on the main thread with its decoded arguments and gives
// its JSON answer, or the error text the page receives.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/arguments.h"
#include "platform/window_shell.h"

namespace velkrin::app {

using Answer = std::expected<std::string, std::string>;

// General.
Answer send_text_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer copy_text_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer send_clipboard_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer sync_settings_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_sync_settings_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer revoke_peer_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer third_party_notices_command(const platform::AppHandle& app, const DecodedArgs& args);

// Settings and pairing.
Answer set_clipboard_watch_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_clipboard_autocopy_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_autostart_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_open_links_auto_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer open_pairing_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer close_pairing_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer pairing_state_command(const platform::AppHandle& app, const DecodedArgs& args);

// Devices, files and the language.
Answer peers_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer set_clipboard_read_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer open_logs_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer ui_env_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer pick_files_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer reveal_command(const platform::AppHandle& app, const DecodedArgs& args);
// Opens the received-files folder, or the folder of a file in it (never one
// outside it); the failure's words, for the user.
std::expected<void, std::string> reveal_received(const platform::AppHandle& app, std::optional<std::string> file);
// The "file received" toast's action: its click shows the file's folder.
void set_up_received_file_toasts(const platform::AppHandle& app);
Answer set_language_command(const platform::AppHandle& app, const DecodedArgs& args);

// Problem reports. The reports folder is "reports" beside the logs folder,
// in the application's local data folder; the error is the resolver's.
std::expected<std::filesystem::path, std::string> reports_folder(const platform::AppHandle& app);
Answer report_problem_command(const platform::AppHandle& app, const DecodedArgs& args);

// An SVG document drawing text as a QR code: the smallest version that holds
// it, a quiet zone of 4 modules, black on white, scaled by the smallest whole
// factor that makes it at least 220 pixels wide. None when the text does not
// fit in a QR code. Pure.
std::optional<std::string> pairing_qr_svg(std::string_view text);
// False in builds without the QR-code library, where pairing_qr_svg gives none.
extern const bool kPairingQrAvailable;

// The Windows label and the facts the pages derive from the build number.
struct OsVersionLabel {
  std::uint32_t build = 0;
  std::string label;
  bool mica = false;
  bool virtual_camera = false;
  bool untested = false;
  std::vector<std::string> notes;
};
OsVersionLabel os_version_label(std::uint32_t build);

}  // namespace velkrin::app
