#pragma once
// The part of a window shell that does not depend on how pages are shown:
// the main thread's event loop and its queue, the shared states, the model of
// the windows, menus and tray, the access checks and built-in commands, and
// the hand-over of commands, window events, tray and menu choices, shortcuts
// and later starts to the program's handlers. The loopback shell and the
// tests' fake derive from it and add how pages are reached.
//
// Threads: handlers run on the thread that runs run_loop (the main thread).
// Every other member may be called from any thread; the model is guarded by
// one mutex held only for short steps, never while a handler runs.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/desktop_shell.h"
#include "platform/window_shell.h"

namespace velkrin::app::shell {

// A window as the shell keeps it.
struct WindowModel {
  platform::WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;
  bool fullscreen = false;
  bool effects_cleared = false;
  bool ignore_cursor_events = false;
  platform::Size inner;
  std::optional<platform::Position> position;
  std::set<std::string> listening;  // event names its pages listen to
  // The last event of each name sent to this window before its pages listened
  // to it, handed over when they do: a window made for an event (the laser's)
  // otherwise loses the event that made it while its page loads.
  std::map<std::string, std::string, std::less<>> unheard;
};

struct TrayModel {
  platform::TrayConfig config;  // tooltip and icon kept current
};

// The answer to a call from a page.
struct PageAnswer {
  enum class Kind {
    resolved,   // json: the result
    rejected,   // json: the error (a JSON string)
    refused,    // the access table or the window's label refused the call
    not_found,  // no command of that name
  };
  Kind kind = Kind::resolved;
  std::string json;
};
using PageReply = std::function<void(PageAnswer)>;

class ShellCore : public platform::ShellRuntime, public std::enable_shared_from_this<ShellCore> {
 public:
  ShellCore(platform::ShellSetup setup, platform::ShellConfig config);
  ~ShellCore() override;

  // Registers the setup's states and creates the configured windows. Called
  // once by the builder before anything else.
  void start();

  // The system's desktop (tray icon, menus, balloons, hot keys, autostart,
  // dialogs), when the shell has one: what the model holds is shown there
  // and what the user does there comes back as the events below. Without
  // one those stay models and the plugins answer unsupported. Called by the
  // builder before start(), with a desktop started on desktop_callbacks().
  void attach_desktop(std::shared_ptr<platform::Desktop> desktop);
  platform::DesktopCallbacks desktop_callbacks();
  // Takes the tray icons off the desktop as the program ends.
  void remove_desktop_icons();

  platform::AppHandle handle() { return platform::AppHandle(shared_from_this()); }
  const platform::ShellConfig& config() const { return config_; }
  const platform::ShellSetup& setup() const { return setup_; }

  // Runs the set-up handler, then serves the queue until an exit is asked
  // for; gives that exit's code, or set-up's error text. Main thread, once.
  std::expected<int, std::string> run_loop();
  // Runs set-up (first time only) and then what is queued until the queue
  // is empty; gives the exit code when an exit was asked for. For tests.
  std::optional<std::expected<int, std::string>> run_until_idle();

  // ---- From the pages and the system (any thread) ----
  // A page of window label calls a command. Built-in commands ("plugin:…")
  // are admitted by the access table and answered here; the program's go
  // to its command handler on the main thread. A label that no pattern of
  // the access table matches may call nothing.
  void call_from_page(const std::string& label, std::string command, std::string args_json, PageReply reply,
                      std::function<std::shared_ptr<platform::Channel>(std::uint64_t)> channels);
  // Whether the label is one the access table grants anything to.
  bool label_admitted(std::string_view label) const;
  // A window event for the program's handler (close requests that it does
  // not prevent close the window; then destroyed follows).
  void window_event(const std::string& label, platform::WindowEvent event);
  void tray_menu_chosen(const std::string& tray_id, const std::string& entry_id);
  void tray_icon_event(const std::string& tray_id, platform::TrayIconEvent event);
  void shortcut_event(const platform::Shortcut& shortcut, platform::ShortcutState state);
  void later_start(std::vector<std::string> args, std::string working_folder);
  void notification_action(const platform::NotificationAction& action);
  // A shown notification was clicked: one with an action type runs that
  // type's first action (the system shows no buttons), any other brings the
  // main window forward, and so does id 0 (a click on a balloon the desktop
  // no longer knows).
  void notification_clicked(std::uint64_t notification_id);
  // The system asks the program to end: the program's quit handler runs on
  // the main thread; waits until an exit is asked for or allowed has passed.
  void end_requested(std::chrono::milliseconds allowed);
  // Someone asks the program to quit: its quit handler runs on the main
  // thread (exit 0 without one). Returns at once.
  void request_quit();

  // ---- Model snapshots (tests and derived shells) ----
  std::optional<WindowModel> window_model(std::string_view label) const;
  std::optional<TrayModel> tray_model(std::string_view id) const;
  std::optional<platform::Menu> menu_model(std::string_view id) const;
  std::vector<platform::Shortcut> registered_shortcuts() const;

  // The monitors as this shell models them, the primary one at
  // primary_index; none (the default): the shell cannot tell.
  void set_monitors(std::vector<platform::MonitorArea> monitors, std::size_t primary_index);

  // ---- ShellRuntime ----
  bool manage_state(std::type_index type, std::shared_ptr<void> value) override;
  std::shared_ptr<void> find_state(std::type_index type) const override;
  platform::ShellResult<> post(std::function<void()> fn) override;
  platform::ShellResult<> exit(int code) override;
  void spawn(std::function<void()> fn) override;
  platform::ShellResult<> emit(std::string_view name, std::string payload_json) override;
  platform::ShellResult<> emit_to(std::string_view label, std::string_view name, std::string payload_json) override;
  platform::ShellResult<> listen(std::string_view label, std::string_view name) override;
  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  platform::ShellResult<> create_window(platform::WindowConfig config) override;
  platform::ShellResult<> show_window(std::string_view label) override;
  platform::ShellResult<> hide_window(std::string_view label) override;
  platform::ShellResult<> unminimize_window(std::string_view label) override;
  platform::ShellResult<> focus_window(std::string_view label) override;
  platform::ShellResult<> close_window(std::string_view label) override;
  platform::ShellResult<bool> is_window_visible(std::string_view label) const override;
  platform::ShellResult<> set_always_on_top(std::string_view label, bool on) override;
  platform::ShellResult<> set_fullscreen(std::string_view label, bool on) override;
  platform::ShellResult<> clear_effects(std::string_view label) override;
  platform::ShellResult<platform::Size> inner_size(std::string_view label) const override;
  platform::ShellResult<platform::Size> outer_size(std::string_view label) const override;
  platform::ShellResult<> set_inner_size(std::string_view label, platform::Size size) override;
  platform::ShellResult<> set_outer_position(std::string_view label, platform::Position position) override;
  platform::ShellResult<std::optional<platform::MonitorInfo>> current_monitor(std::string_view label) const override;
  platform::ShellResult<std::optional<platform::MonitorArea>> primary_monitor() const override;
  platform::ShellResult<> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  platform::ShellResult<> create_menu(std::string menu_id, platform::Menu menu) override;
  platform::ShellResult<> set_menu_text(std::string_view menu_id, std::string_view entry_id, std::string text) override;
  platform::ShellResult<> create_tray(platform::TrayConfig config) override;
  bool has_tray(std::string_view id) const override;
  platform::ShellResult<> set_tray_tooltip(std::string_view id, std::string tooltip) override;
  platform::ShellResult<> set_tray_icon(std::string_view id, platform::Image icon) override;
  platform::ShellResult<> show_notification(platform::Notification notification) override;
  platform::ShellResult<> register_action_types(std::vector<platform::NotificationActionType> types) override;
  void on_notification_action(std::function<void(const platform::NotificationAction&)> listener) override;
  void pick_paths(platform::FileDialog dialog,
                  std::function<void(platform::ShellResult<std::optional<std::vector<std::filesystem::path>>>)> done)
      override;
  // The desktop is set before the loop starts and never changes after.
  bool has_file_dialogs() const override { return desktop_ != nullptr; }
  platform::ShellResult<> set_autostart(bool enabled) override;
  platform::ShellResult<bool> autostart_enabled() const override;
  platform::ShellResult<> register_shortcut(platform::Shortcut shortcut) override;
  platform::ShellResult<> unregister_shortcut(const platform::Shortcut& shortcut) override;
  std::optional<std::filesystem::path> app_config_dir() const override;
  std::optional<std::filesystem::path> app_log_dir() const override;
  const platform::ShellIdentity& identity() const override { return config_.identity; }

 protected:
  // Hands an event to the pages of one window that listen to it; false when
  // no page of the window is there to take it. Any thread.
  virtual bool deliver_to_pages(const std::string& label, std::string_view name, const std::string& payload_json) = 0;
  // A page of the window is connected now: the kept events it listens to go
  // to it.
  void page_connected(const std::string& label);
  // Every emit, before delivery (the fake records them here).
  virtual void emitted(std::optional<std::string_view> label, std::string_view name, const std::string& payload_json) {
    (void)label;
    (void)name;
    (void)payload_json;
  }
  // The window became visible in the model; the shell shows its page.
  virtual void window_shown(const std::string& label) { (void)label; }
  // The window is gone; the shell lets its pages go.
  virtual void window_destroyed(const std::string& label) { (void)label; }

  static platform::ShellError error(platform::ShellErrorKind kind, std::string message) {
    return platform::ShellError{kind, std::move(message)};
  }
  platform::ShellError no_window(std::string_view label) const;

  mutable std::mutex mu_;
  std::map<std::string, WindowModel, std::less<>> windows_;  // guarded by mu_

 private:
  struct Pool;
  // Whether an exit was asked for or the loop has ended, for a thread that
  // waits for it without holding the shell.
  struct ExitWatch {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;  // guarded by mu
    void mark_over() {
      {
        std::lock_guard lock(mu);
        over = true;
      }
      cv.notify_all();
    }
    void wait_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(mu);
      cv.wait_until(lock, deadline, [&] { return over; });
    }
  };
  static void wait_for_end(const std::weak_ptr<ShellCore>& weak, std::chrono::milliseconds allowed);
  // The last event of its name for the window, kept until a page takes it.
  void keep_unheard(WindowModel& w, std::string_view name, std::string payload_json);  // under mu_
  void hand_over_kept(const std::string& label, std::string_view name);
  // When no page took it: kept again, unless a newer one came meanwhile.
  void keep_unless_newer(const std::string& label, std::string_view name, std::string payload_json);
  void answer_builtin(const std::string& label, const std::string& command, const std::string& args_json,
                      const PageReply& reply);
  void destroy_window(const std::string& label);
  bool ask_exit(int code);
  // Waits for the background tasks at the loop's end; one that will not end
  // ends the process with the loop's code.
  void finish_runtime(int code);
  // The autostart entry's launch arguments, from its plugin.
  std::vector<std::string> autostart_args() const;

  platform::ShellSetup setup_;
  platform::ShellConfig config_;

  std::map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mu_
  std::map<std::string, platform::Menu, std::less<>> menus_;  // guarded by mu_
  std::map<std::string, TrayModel, std::less<>> trays_;      // guarded by mu_
  std::vector<platform::Shortcut> shortcuts_;                 // guarded by mu_
  std::optional<platform::MonitorArea> primary_monitor_;      // guarded by mu_
  std::vector<std::function<void(const platform::NotificationAction&)>> action_listeners_;  // guarded by mu_
  std::vector<platform::NotificationActionType> action_types_;  // guarded by mu_
  // The notifications shown last, by id, for their clicks.
  std::map<std::uint64_t, platform::Notification> shown_notifications_;  // guarded by mu_
  std::uint64_t next_notification_ = 1;                                   // guarded by mu_
  // Set before start(), never changed after.
  std::shared_ptr<platform::Desktop> desktop_;

  // The main thread's queue.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by queue_mu_
  std::optional<int> exit_code_;             // guarded by queue_mu_
  bool loop_ended_ = false;                  // guarded by queue_mu_
  bool setup_done_ = false;                  // main thread only
  // The plugin's shortcuts the system refused at start: accelerator, why.
  std::vector<std::pair<std::string, std::string>> skipped_shortcuts_;  // main thread only

  std::shared_ptr<Pool> pool_;
  const std::shared_ptr<ExitWatch> exit_watch_ = std::make_shared<ExitWatch>();
};

}  // namespace velkrin::app::shell
