#pragma once
// Settings files found damaged while the program runs. A damaged file is
// logged and set aside ("<name>.bad", then "<name>.bad.1" ...), so the next
// save does not meet it and the user can still look at it; its reader goes on
// with the defaults. Each one is kept for the window to tell the user, who
// would otherwise only see settings (shared folders, say) silently gone.
//
// One list for the process, guarded by its own lock: any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::companion {

struct DamagedSettingsFile {
  std::filesystem::path file;
  // Where it was moved; nullopt when it could not be moved (it stays, and the
  // next save replaces it).
  std::optional<std::filesystem::path> aside;
  bool operator==(const DamagedSettingsFile&) const = default;
};

// Logs the damaged file (why: what its reader found), sets it aside, records
// it and hands it to the listener (outside the lock). What was recorded.
DamagedSettingsFile set_damaged_settings_aside(const std::filesystem::path& file, std::string_view why);

// Records a damaged file that its owner has set aside in its own way (the
// notes store, the edit sessions file) and hands it to the listener, so that
// the window tells the user of it as of a settings file. Logs nothing.
void record_damaged_file(DamagedSettingsFile damaged);

// Every file recorded so far, oldest first.
std::vector<DamagedSettingsFile> damaged_settings_files();

// The one listener of later records (the window's); empty to stop. A
// listener set later replaces the earlier one.
void on_damaged_settings(std::function<void(const DamagedSettingsFile&)> listener);

}  // namespace velkrin::companion
