#include "app/setup/setup_app.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/bridge/bridge_hooks.h"
#include "app/capture/capture_requests.h"
#include "app/clipboard/clipboard_access.h"
#include "app/clipboard/clipboard_monitor.h"
#include "app/clipboard/clipboard_send.h"
#include "app/commands/command_bodies.h"
#include "app/config/application_context.h"
#include "app/entry/run.h"
#include "app/logging/init_logging.h"
#include "app/setup/damaged_settings_notice.h"
#include "app/setup/start_host_task.h"
#include "app/setup/startup_environment.h"
#include "app/state/app_state.h"
#include "app/vcam/camera_support.h"
#include "app/browse/shared_folders.h"
#include "app/browse/watch_worker.h"
#include "platform/app_icon.h"
#include "app/notify/notify_page.h"
#include "app/state/notify_state.h"
#include "app/window/launch_args.h"
#include "app/window/main_window_fit.h"
#include "app/window/send_paths.h"
#include "app/window/taskbar_theme.h"
#include "app/window/tray_icon.h"
#include "app/window/tray_menu.h"
#include "app/window/tray_status.h"
#include "app/window/window_events.h"
#include "companion/catalog/catalog.h"
#include "companion/catalog/locale_negotiation.h"
#include "companion/settings/device_settings.h"
#include "companion/settings/notify_settings.h"
#include "platform/ble_gatt.h"
#include "platform/folders.h"
#include "platform/toast.h"
#include "companion/settings/settings_file.h"
#include "companion/settings/settings_names.h"
#include "core/log/log.h"
#include "platform/path_text.h"
#include "platform/shell_exec.h"
#include "platform/system_languages.h"
#include "platform/thread_name.h"

namespace velkrin::app {

namespace {

void shell_info(std::string_view message, log::Fields fields) {
  log::event(log::Level::info, kShellLogTarget, message, fields);
}

// language.json's member "language" when it is a non-empty text.
std::optional<std::string> saved_language(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  const auto root = companion::read_json_file(*config_dir / companion::kLanguageFile);
  if (!root || !root->is(companion::JsonNode::Kind::object)) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& m : root->members) {
    if (m.key != "language") continue;
    found.reset();  // a later member replaces an earlier one
    if (m.value.is(companion::JsonNode::Kind::string) && !m.value.text.empty()) found = m.value.text;
  }
  return found;
}

// The tray menu and icon (its image for the taskbar theme); a failure of
// either is the one error that ends set-up. Then the thread that follows the
// taskbar theme and the one that refreshes the tray's status.
std::expected<void, std::string> set_up_tray(const platform::AppHandle& app) {
  auto entry = build_tray_menu(app);
  if (!entry) return std::unexpected("tray menu: " + entry.error().message);
  app.manage(std::make_shared<TrayStatusItem>());
  if (const auto item = app.state<TrayStatusItem>()) item->entry.set(*entry);

  platform::TrayConfig tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = tray_tooltip(companion::t("tray.status.notConnected"));
  tray.menu_id = std::string(kTrayMenuId);
  tray.menu_on_left_click = false;
  tray.on_menu = on_tray_menu;
  tray.on_icon_event = on_tray_icon_event;
  // Without its themed image the tray shows the program's own icon.
  tray.icon = tray_icon_for_theme();
  if (!tray.icon) tray.icon = platform::executable_icon();
  if (auto made = app.runtime().create_tray(std::move(tray)); !made) {
    return std::unexpected("tray icon: " + made.error().message);
  }
  start_taskbar_theme_watcher(app);

  try {
    std::thread([weak = app.weak()] {
      platform::set_current_thread_name("tray-refresh");
      refresh_tray_loop(weak);
    }).detach();
  } catch (const std::system_error& e) {
    // The tray would silently stop following the phones.
    log::event(log::Level::error, kShellLogTarget, std::string("failed to spawn thread: ") + e.what());
    std::fflush(nullptr);
    std::abort();
  }
  return {};
}

// What the bridge and the commands ask of the integrations. Each hook holds
// the runtime weakly: the runtime's own states must not keep it alive.
void register_bridge_hooks(const platform::AppHandle& app) {
  auto hooks = std::make_shared<BridgeHooks>();
  const auto weak = app.weak();
  const auto with_app = [weak](auto fn) {
    return [weak, fn](auto&&... args) {
      if (auto runtime = weak.lock()) fn(platform::AppHandle(std::move(runtime)), args...);
    };
  };
  // Posted: host threads must never wait for the main thread.
  hooks->update_tray_status = with_app([](const platform::AppHandle& a) { request_tray_status_update(a); });
  hooks->rebuild_tray_menu = [weak] {
    const auto runtime = weak.lock();
    if (!runtime) return false;
    const platform::AppHandle a(runtime);
    auto entry = build_tray_menu(a);
    if (!entry) return false;
    if (const auto item = a.state<TrayStatusItem>()) item->entry.set(*entry);
    return true;
  };
  hooks->write_clipboard_html = [weak](const std::string& text,
                                       const std::optional<std::string>& html) -> std::expected<void, std::string> {
    const auto runtime = weak.lock();
    if (!runtime) return std::unexpected(companion::t("error.notReady"));
    auto written = write_clipboard_html(app_clipboard(platform::AppHandle(runtime)), text, html);
    if (!written) log::warn("clipboard write failed", {{"error", written.error()}});
    return written;
  };
  hooks->open_in_explorer = [](const std::filesystem::path& folder) -> std::expected<void, std::string> {
    auto opened = platform::shell_open_folder(folder);
    if (opened) return {};
    log::warn("folder not opened", {{"error", opened.error().detail}});
    if (opened.error().kind == platform::FolderOpenFailure::Kind::no_app) {
      return std::unexpected(companion::t_with("error.openFolderWhy", {{"reason", companion::t("open.noApp")}}));
    }
    return std::unexpected(companion::t("error.openFolder"));
  };
  hooks->windows_build_number = [] { return windows_build_number(); };
  hooks->send_clipboard_to_phone = with_app([](const platform::AppHandle& a) {
    (void)a.runtime().post([weak = a.weak()] {
      if (auto runtime = weak.lock()) send_clipboard_to_phone(platform::AppHandle(std::move(runtime)));
    });
  });
  app.manage(std::move(hooks));
}

}  // namespace

std::expected<void, std::string> setup_app(const platform::AppHandle& app, const std::vector<std::string>& args,
                                           std::ostream& err) {
  const auto state = app.state<AppState>();
  const auto env_state = app.state<StartupEnvironment>();
  const StartupEnvironment env = env_state ? *env_state : StartupEnvironment{};

  // Logging first, so that every later step can be seen.
  const auto log_dir = init_logging(app, env.log_filter, err);
  if (state) state->log_dir.set(log_dir);
  shell_info("Velkrin starting", {{"version", kVersion}, {"log_dir", platform::path_utf8(log_dir)}});

  // Before the first settings file is read: a damaged one reaches the pages.
  tell_pages_of_damaged_settings(app);
  register_bridge_hooks(app);
  {
    const auto hooks = app.state<BridgeHooks>();
    prepare_main_window(app, hooks && hooks->windows_build_number ? hooks->windows_build_number() : 0);
  }

  const auto config_dir = app.runtime().app_config_dir();
  if (config_dir && state) {
    const auto path = *config_dir / companion::kDeviceSettingsFile;
    state->device_settings.set(companion::read_device_settings(path));
    state->device_settings_path.set(path);
  }

  const auto saved = saved_language(config_dir);
  const auto preferred = platform::preferred_ui_languages();
  const auto locale = companion::negotiate_locale(saved, preferred);
  companion::set_locale(locale);
  shell_info("UI language", {{"locale", locale}});
  if (state) state->saved_language.set(saved);

  // Capture settings, the foreground tracker, the capture hot key and the
  // capture toast's action, before the tray whose menu offers captures.
  set_up_capture(app, config_dir);
  set_up_received_file_toasts(app);

  if (auto tray = set_up_tray(app); !tray) return tray;

  const std::filesystem::path notify_path =
      config_dir ? *config_dir / companion::kNotifyFile : std::filesystem::path(companion::kNotifyFile);
  // A second registration keeps the first.
  app.manage(std::make_shared<NotifyState>(companion::read_notify_settings(notify_path), notify_path));
  // Toasts with buttons need the system to know the program first; a
  // loopback test run leaves the user's Start menu alone.
  if (!env.loopback_session_port) platform::prepare_toasts(kToastAppId);
  // Lives until the process ends, as the Bluetooth link it keeps does.
  auto adapter = env.ble_adapter ? env.ble_adapter : platform::system_ble_adapter();
  if (auto thread = start_notification_thread(app, std::move(adapter))) thread->detach();

  // The host's start-up task first, then the clipboard and sync tasks.
  if (env.start_host) app.runtime().spawn([app] { start_host(app); });
  if (env.clipboard_tasks) {
    spawn_clipboard_watch(app.weak());
    spawn_sync_task(app.weak());
  }

  // Without a configuration folder the shared folders live in the user's own
  // temporary folder, where the system has one that is not shared.
  if (const auto browse_dir = config_dir ? config_dir : platform::private_temp_folder()) {
    create_browse_state(app, *browse_dir);
    if (env.watch_worker) start_watch_worker(app);
  }

  const auto launch = parse_launch_args(args);
  send_launch_files(app, args);
  if (!launch.minimized) show_main_window(app);
  return {};
}

void on_global_shortcut(const platform::AppHandle& app, const platform::Shortcut& shortcut,
                        platform::ShortcutState state) {
  if (state != platform::ShortcutState::pressed) return;
  if (shortcut.accelerator == kClipboardShortcut) send_clipboard_to_phone(app);
  if (shortcut.accelerator == kHistoryShortcut) on_history_hotkey(app);
  on_capture_shortcut(app, shortcut, state);
}

}  // namespace velkrin::app
