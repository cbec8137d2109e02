/*
 * Keeps the process's list of damaged settings files and passes each new entry to one listener.
 * Setting a file aside moves it, logs the outcome and then records it through the same function
 * that other owners call directly, so both kinds reach the list and the listener alike.
 */
#include "companion/settings/damaged_settings.h"

#include <mutex>

#include "companion/files/set_aside.h"
#include "core/log/log.h"
#include "platform/path_text.h"

namespace velkrin::companion {

namespace {

constexpr unsigned kAsideNames = 1000;

struct Registry {
  std::mutex mutex;
  std::vector<DamagedSettingsFile> files;                   // guarded by mutex
  std::function<void(const DamagedSettingsFile&)> listener;  // guarded by mutex
};

Registry& registry() {
  static auto& r = *new Registry;  // never destroyed: a file may be set aside while the process exits
  return r;
}

}  // namespace

DamagedSettingsFile set_damaged_settings_aside(const std::filesystem::path& file, std::string_view why) {
  DamagedSettingsFile out{file, std::nullopt};
  auto moved = set_aside(file, [&](unsigned n) { return bad_sibling(file, n); }, kAsideNames);
  const auto name = platform::path_utf8(file);
  if (moved) {
    out.aside = std::move(*moved);
    log::warn("settings file damaged: set aside, its defaults are used",
              {{"file", name}, {"aside", platform::path_utf8(out.aside->filename())}, {"error", why}});
  } else {
    log::warn("settings file damaged and not set aside: its defaults are used",
              {{"file", name}, {"error", why}, {"move_error", moved.error().message()}});
  }
  // Recorded whether or not the move worked; a failed move shows as an empty aside.
  record_damaged_file(out);
  return out;
}

void record_damaged_file(DamagedSettingsFile damaged) {
  std::function<void(const DamagedSettingsFile&)> listener;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.files.push_back(damaged);
    // Copied under the lock but called after its release, so the listener may call back into these
    // functions without a deadlock. A listener replaced in between can still receive this one
    // call.
    listener = r.listener;
  }
  if (listener) listener(damaged);
}

std::vector<DamagedSettingsFile> damaged_settings_files() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The copy is made while the lock is held, so the caller can walk it freely.
  return r.files;
}

void on_damaged_settings(std::function<void(const DamagedSettingsFile&)> listener) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.listener = std::move(listener);
}

}  // namespace velkrin::companion
