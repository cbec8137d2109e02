#pragma once
// HostConfig: what start-up settles before the Host exists (names, ports,
// folders, the development token, the settings copied from the shell) and
// the hooks through which the host reaches the window shell and Windows.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/backup/backup_settings.h"
#include "companion/remote/input_action.h"
#include "companion/settings/device_settings.h"
#include "core/keystore/key_store.h"
#include "core/session/clip_pull.h"
#include "host/events/host_event.h"
#include "host/net/ports.h"
#include "host/print/print_backend.h"
#include "host/update/update_manager.h"

namespace velkrin::host {

inline constexpr std::uint16_t kHttpsPort = 41772;
inline constexpr std::string_view kDefaultBindAddress = "0.0.0.0";
inline constexpr std::string_view kDefaultPcName = "Windows PC";

// The hooks below are the least the host's features ask of the shell; each
// is implemented once by the program (app/), and by fakes in tests. Every
// method may be called from any host thread.

// The PC clipboard as a phone may pull it: the window shell's side decides
// whether that phone may read it and reads it.
class ClipboardPullProvider {
 public:
  virtual ~ClipboardPullProvider() = default;
  // The admission check of a pull: only an explicit permission allows it;
  // false when no host is running.
  virtual bool may_read_clipboard(std::string_view device_id) = 0;
  // The clipboard's content ready to send, or the reply code. Blocks the
  // calling (pull) thread for about 2 s at most.
  virtual session::ClipOutcome provide_clipboard(std::string_view device_id) = 0;
};

// The friendly name of the application that opens a file type, and "show in
// folder".
class ShellToolsHook {
 public:
  virtual ~ShellToolsHook() = default;
  virtual std::optional<std::string> application_name(std::string_view extension) = 0;
  virtual bool show_in_folder(const std::filesystem::path& file) = 0;
};

// Synthesized input for remote control. Any thread, several at once.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Carries one action out (a laser action goes to the laser window); no
  // failure is reported.
  virtual void inject(const companion::InputAction& action) = 0;
  // True when a secure desktop (logon, elevation) takes the input now, or
  // that cannot be told: nothing may be injected.
  virtual bool is_secure_desktop() = 0;
};

// Opens a file with its default application (on the "velkrin-shell" thread).
class OpenerHook {
 public:
  virtual ~OpenerHook() = default;
  virtual bool open_file(const std::filesystem::path& file) = 0;
};

// Printing a job and the printers' status.
using PrinterHook = print::PrintBackend;

// All absent in the default record, all present after start-up.
struct HostHooks {
  std::shared_ptr<ClipboardPullProvider> clipboard;
  std::shared_ptr<ShellToolsHook> shell_tools;
  std::shared_ptr<InputInjector> input;
  std::shared_ptr<OpenerHook> opener;
  std::shared_ptr<PrinterHook> printer;
  std::shared_ptr<keystore::KeyStore> key_store;  // label platform::user_protect_label()
  HostEventSink event_sink;
  // Starts a checked update installer from its held handle; null: the
  // system's detached start.
  UpdateLauncher update_launcher;
};

enum class RemotePermission : std::uint8_t { unset, allowed, denied };

struct HostConfig {
  std::filesystem::path data_dir;
  std::filesystem::path inbox_dir;  // default: data_dir / "inbox"
  std::string name;                 // the PC's name shown to phones
  std::filesystem::path pictures_dir;
  std::optional<std::string> dev_token;
  companion::BackupSettings backup;
  std::optional<std::filesystem::path> editing_dir;
  std::optional<std::filesystem::path> captures_dir;
  std::optional<std::string> app_version;  // the update manager exists only with it
  // The key installers must be signed with: the maker's; only test programs
  // give another.
  std::string update_public_key;
  companion::DeviceSettings device_prefs;
  std::map<std::string, RemotePermission, std::less<>> remote_permissions;
  std::optional<std::uint16_t> discovery_port = kDiscoveryPort;  // absent: discovery off
  std::uint16_t tcp_port = kSessionPort;
  std::uint16_t http_port = kHttpsPort;
  std::string bind_addr = std::string(kDefaultBindAddress);
  bool open_links_auto = true;
  bool printing_enabled = true;  // the capture settings' printing switch
  HostHooks hooks;
};

// The record's defaults for a data folder: inbox under it, everything else
// as the table of defaults says (no hooks).
HostConfig default_host_config(const std::filesystem::path& data_dir);

// Start-up's choices, from what the system gave (each input nullopt when the
// system has no such folder or variable). Pure functions.

// COMPUTERNAME when set and not empty, else "Windows PC".
std::string host_name_from(std::optional<std::string_view> computer_name);
// Downloads/Velkrin, else data_dir/inbox.
std::filesystem::path inbox_dir_for(const std::optional<std::filesystem::path>& downloads,
                                    const std::filesystem::path& data_dir);
// Documents/Velkrin/Editing, else data_dir/Editing.
std::filesystem::path editing_dir_for(const std::optional<std::filesystem::path>& documents,
                                      const std::filesystem::path& data_dir);
// Pictures/Velkrin, else temp/Velkrin.
std::filesystem::path captures_dir_for(const std::optional<std::filesystem::path>& pictures,
                                       const std::filesystem::path& temp);
// The known Pictures folder, else the home folder (USERPROFILE, then HOME,
// then ".") joined with "Pictures".
std::filesystem::path pictures_dir_for(const std::optional<std::filesystem::path>& known_pictures,
                                       std::optional<std::string_view> user_profile,
                                       std::optional<std::string_view> home);

}  // namespace velkrin::host
