// Linux has no taskbar theme or settings announcements of Windows: a model
// that tests set and drive.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "platform/testing/theme_model.h"
#include "platform/theme.h"

namespace velkrin::platform {

namespace {

struct Model {
  std::mutex mu;
  std::condition_variable cv;
  TaskbarTheme theme = TaskbarTheme::dark;  // as with the setting missing
  std::uint32_t dpi = 96;
  std::uint64_t announced = 0;     // announcements so far; guarded by mu
  std::uint64_t handled = 0;       // handler calls finished; guarded by mu
  std::string last_setting;        // guarded by mu
  std::uint64_t ends = 0;          // end requests so far; guarded by mu
  int watchers = 0;                // guarded by mu
};

Model& model() {
  static Model* m = new Model;  // outlives watcher threads nobody joins
  return *m;
}

}  // namespace

TaskbarTheme taskbar_theme() {
  std::lock_guard lock(model().mu);
  return model().theme;
}

std::uint32_t system_dpi() {
  std::lock_guard lock(model().mu);
  return model().dpi;
}

std::expected<void, std::string> watch_setting_changes(const std::function<void(std::string_view)>& on_change) {
  auto& m = model();
  std::unique_lock lock(m.mu);
  ++m.watchers;
  std::uint64_t seen = m.announced;
  const std::uint64_t ends_at_start = m.ends;
  for (;;) {
    m.cv.wait(lock, [&] { return m.announced != seen || m.ends != ends_at_start; });
    if (m.ends != ends_at_start) break;
    seen = m.announced;
    const std::string setting = m.last_setting;
    lock.unlock();
    if (on_change) on_change(setting);
    lock.lock();
    ++m.handled;
    m.cv.notify_all();
  }
  --m.watchers;
  m.cv.notify_all();
  return {};
}

namespace testing {

bool theme_model_available() { return true; }
bool theme_drivable() { return true; }
bool dpi_drivable() { return true; }

void set_taskbar_theme(TaskbarTheme theme) {
  std::lock_guard lock(model().mu);
  model().theme = theme;
}

void set_system_dpi(std::uint32_t dpi) {
  std::lock_guard lock(model().mu);
  model().dpi = dpi;
}

void announce_setting_change(std::string_view setting) {
  auto& m = model();
  std::unique_lock lock(m.mu);
  const std::uint64_t target = m.handled + static_cast<std::uint64_t>(m.watchers);
  m.last_setting = std::string(setting);
  ++m.announced;
  m.cv.notify_all();
  // Like SendMessage to each window: back once every watcher has handled it.
  m.cv.wait(lock, [&] { return m.handled >= target || m.watchers == 0; });
}

void end_setting_watchers() {
  auto& m = model();
  std::unique_lock lock(m.mu);
  ++m.ends;
  m.cv.notify_all();
  m.cv.wait(lock, [&] { return m.watchers == 0; });
}

int running_setting_watchers() {
  std::lock_guard lock(model().mu);
  return model().watchers;
}

}  // namespace testing

}  // namespace velkrin::platform
