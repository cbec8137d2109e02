#include "app/window/taskbar_theme.h"

#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/logging/init_logging.h"
#include "app/window/tray_icon.h"
#include "app/window/tray_status.h"
#include "core/log/log.h"
#include "platform/theme.h"
#include "platform/thread_name.h"

namespace velkrin::app {

namespace {

// Filled at each start of an application, read by the watcher; never emptied.
struct CallbackSlot {
  std::mutex mu;
  std::function<void()> callback;  // guarded by mu
  bool filled = false;             // guarded by mu
};

CallbackSlot& slot() {
  static CallbackSlot* s = new CallbackSlot;  // outlives the watcher thread, which is never joined
  return *s;
}

}  // namespace

bool fill_taskbar_theme_callback(std::function<void()> callback) {
  std::lock_guard lock(slot().mu);
  slot().callback = std::move(callback);
  return !std::exchange(slot().filled, true);
}

void on_setting_change(std::string_view setting) {
  if (setting != kColourSetting) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(slot().mu);
    callback = slot().callback;
  }
  if (callback) callback();
}

void on_taskbar_theme_changed(const platform::AppHandle& app, std::string_view tray_id) {
  if (!app.runtime().has_tray(tray_id)) return;
  auto image = tray_icon_for_theme();
  if (!image) return;
  if (auto set = app.runtime().set_tray_icon(tray_id, std::move(*image)); !set) {
    log::event(log::Level::warn, kShellLogTarget, "tray icon swap failed: " + set.error().message);
  }
}

void taskbar_theme_watcher() {
  if (auto watched = platform::watch_setting_changes(on_setting_change); !watched) {
    log::event(log::Level::warn, kShellLogTarget, "taskbar theme watcher: " + watched.error());
  }
}

void start_taskbar_theme_watcher(const platform::AppHandle& app) {
  // Weakly held: the slot lives for the process, the application may not.
  // One watcher serves the process; a later application takes its calls.
  const bool filled = fill_taskbar_theme_callback([weak = app.weak()] {
    if (const auto runtime = weak.lock()) on_taskbar_theme_changed(platform::AppHandle(runtime), kTrayId);
  });
  if (!filled) return;
  try {
    std::thread([] {
      platform::set_current_thread_name("velkrin-taskbar-theme");
      taskbar_theme_watcher();
    }).detach();
  } catch (const std::system_error& e) {
    log::event(log::Level::warn, kShellLogTarget, std::string("taskbar theme watcher thread: ") + e.what());
  }
}

}  // namespace velkrin::app
