#pragma once
// The web-view window shell: the application around the web front end. It
// owns the main thread's event loop, the windows and their web views, the
// commands and events between the pages and the program, binary channels to
// the pages, the tray icon and menus, and the plugins (single-instance guard,
// notifications, dialogs, clipboard access, autostart, global shortcuts).
//
// Life of an application:
//   1. The program fills a ShellSetup (plugins in the order given, shared
//      states, the command, set-up and window-event handlers) and a
//      ShellConfig (identity, windows, content policy, assets, access table).
//   2. WindowShell::build starts the plugins in their order. A later start of
//      the program meets the single-instance guard there: its arguments go to
//      the running copy and build answers an outcome without application.
//   3. ShellApp::run runs the event loop on the calling (main) thread: it
//      calls the set-up handler once, then serves window, tray and menu
//      events, commands and posted closures until an exit is requested.
//
// Threads: handlers given to the shell (set-up, commands, window events,
// shortcuts, tray, menus, later starts) are called on the main thread. An
// AppHandle is a cheap copy that any thread may use; what it does to windows,
// tray and menus is carried out in the shell's own model under its lock, and
// emitting events or sending on channels is safe from any thread.
//
// Failures are values (ShellError). What the shell cannot do on this system
// fails with ShellErrorKind::unsupported; it never claims to have done it.
// Every payload that travels to or from the pages is JSON text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace velkrin::platform {

enum class ShellErrorKind {
  unsupported,  // this shell cannot do it on this system
  not_found,    // no such window, tray icon or menu entry
  closed,       // the event loop, window or channel is gone
  refused,      // the access table or a guard refused it
  busy,         // a channel's queue is full: this message was not sent, later ones may be
  failed,       // anything else; message says what
};

struct ShellError {
  ShellErrorKind kind = ShellErrorKind::failed;
  std::string message;
};

template <typename T = void>
using ShellResult = std::expected<T, ShellError>;

// ---- Configuration ----------------------------------------------------------

struct ShellIdentity {
  std::string identifier;    // reverse-domain id; names the per-user folders
  std::string product_name;  // also the main window's title
  std::string version;       // semantic version text
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

// A window as the configuration or create_window describes it. Sizes are
// logical pixels.
struct WindowConfig {
  std::string label;  // unique name of the window ("main", "mirror-…")
  std::string page;   // a page of the application's content, with its query
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Position> position;  // none: the system places the window
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool file_drop = true;
  bool zoom_hotkeys = false;
  std::vector<std::string> backdrop_effects;  // e.g. "mica"
};

// One directive of the pages' content-security policy.
struct PolicyDirective {
  std::string name;                  // "default-src"
  std::vector<std::string> sources;  // "'self'", "data:" …
};

// One built-in command of the shell that pages may call, for the windows
// whose labels match one of the patterns ("name" matches itself, "prefix-*"
// every label beginning with "prefix-"). Only pages of the application's own
// content are admitted.
struct AccessRule {
  std::string command;                // "plugin:event|listen"
  std::vector<std::string> windows;   // label patterns
};

// The application's own content: the shell serves what this gives. Both
// members are called from any thread.
struct ContentSource {
  // The file for a request target ("/index.html?x"), chosen by the
  // application's serving rules, or nullopt when nothing can be served.
  struct File {
    std::string key;  // the file's key, e.g. "/index.html"
    std::vector<std::uint8_t> bytes;
    std::string content_type;
  };
  std::function<std::optional<File>(std::string_view target)> resolve;
  // Script hashes a page's policy may list ("'sha256-…'"), for script-src.
  std::function<std::vector<std::string>(std::string_view key)> script_hashes;
};

// RGBA, 8 bits per channel, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ShellConfig {
  ShellIdentity identity;
  std::vector<WindowConfig> windows;  // created, in order, when the app is built
  std::vector<PolicyDirective> content_policy;
  ContentSource content;
  std::vector<AccessRule> access;
  std::optional<Image> default_window_icon;
};

// ---- Handles -------------------------------------------------------------

class ShellRuntime;

// The application handle: copyable, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<ShellRuntime> runtime) : runtime_(std::move(runtime)) {}

  ShellRuntime& runtime() const { return *runtime_; }
  explicit operator bool() const { return runtime_ != nullptr; }
  // A reference that does not keep the runtime alive, for what the
  // runtime's own shared states hold (a handle there would hold itself).
  std::weak_ptr<ShellRuntime> weak() const { return runtime_; }

  // The shared state registered under T; nullptr when none is.
  template <typename T>
  std::shared_ptr<T> state() const;
  // Registers a shared state under T. A second registration of the same
  // type keeps the first and answers false.
  template <typename T>
  bool manage(std::shared_ptr<T> value) const;

 private:
  std::shared_ptr<ShellRuntime> runtime_;
};

// A binary channel to one page, created by the page and passed as a command
// argument. send may be called from any thread; messages arrive in order. A
// channel whose page is gone fails with ShellErrorKind::closed; one whose page
// does not read fast enough refuses a message with ShellErrorKind::busy and
// stays open.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual ShellResult<> send(std::span<const std::uint8_t> message) = 0;
};

// The one-shot answer of a command call. The first resolve or reject counts;
// later ones are ignored. Any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

// One call of a program command by a page.
struct Invocation {
  std::string command;
  std::string args_json;     // a JSON object; "{}" when the page passed none
  std::string window_label;  // the calling window
  std::shared_ptr<Responder> responder;
  // The channel behind {"__channel": id} of the calling page; nullptr when
  // the page has no channel of that id.
  std::function<std::shared_ptr<Channel>(std::uint64_t id)> channel;
};

// ---- Events given to the program --------------------------------------------

enum class WindowEventKind {
  close_requested,  // prevent_close() keeps the window
  destroyed,
  file_drop,  // paths holds the dropped paths in drop order
  drag_enter,
  drag_over,
  drag_leave,
  moved,
  resized,
  focused,
  scale_changed,
  theme_changed,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::moved;
  std::vector<std::filesystem::path> paths;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

enum class ShortcutState { pressed, released };

// "Ctrl+Shift+V": modifiers (Ctrl, Alt, Shift, Super) and one key, joined
// with "+".
struct Shortcut {
  std::string accelerator;
  bool operator==(const Shortcut&) const = default;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

// ---- Tray, menus, notifications, dialogs -----------------------------------

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // text shown beside the entry
  bool separator = false;
};

struct Menu {
  std::vector<MenuEntry> entries;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::optional<std::string> menu_id;  // a menu made with create_menu
  bool menu_on_left_click = false;
  std::optional<Image> icon;
  std::function<void(const AppHandle&, const std::string& menu_entry_id)> on_menu;
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;
};

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> action_type;  // a registered action type
  std::optional<std::string> data;         // carried back with an action
};

struct NotificationActionType {
  std::string id;
  struct Action {
    std::string id;
    std::string title;
  };
  std::vector<Action> actions;
};

struct NotificationAction {
  std::string action_id;
  std::string action_type;
  std::optional<std::string> data;
};

struct FileFilter {
  std::string name;                     // shown to the user
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
  std::string title;
  bool multiple = false;
  bool folders = false;  // pick folders, not files
  std::optional<std::filesystem::path> start_folder;
  // A save dialog: one path to write (which may exist and is then replaced),
  // proposed as file_name and limited to the filters.
  bool save = false;
  std::string file_name;
  std::vector<FileFilter> filters;
};

// ---- The runtime behind an AppHandle ------------------------------------

struct MonitorInfo {
  Position work_position;
  Size work_size;  // physical pixels
  double scale = 1.0;
};

// A whole monitor (not only its work area), in physical pixels.
struct MonitorArea {
  Position position;
  Size size;
  bool operator==(const MonitorArea&) const = default;
};

// Every member may be called from any thread unless it says otherwise.
class ShellRuntime {
 public:
  virtual ~ShellRuntime() = default;

  // Shared states, by type.
  virtual bool manage_state(std::type_index type, std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> find_state(std::type_index type) const = 0;

  // Runs fn on the main thread, after what was posted before. Fails with
  // closed once the event loop has ended.
  virtual ShellResult<> post(std::function<void()> fn) = 0;
  // Asks the event loop to end; run() then returns code. Fails with closed
  // when the loop has already ended.
  virtual ShellResult<> exit(int code) = 0;
  // Runs fn on the shell's asynchronous runtime (a small worker pool).
  virtual void spawn(std::function<void()> fn) = 0;

  // Events to every window's pages that listen to name, or to one window's.
  // An event to one window whose pages do not listen to it yet is kept (the
  // last of each name) and handed over when they start to.
  virtual ShellResult<> emit(std::string_view name, std::string payload_json) = 0;
  virtual ShellResult<> emit_to(std::string_view label, std::string_view name, std::string payload_json) = 0;
  // Window label's pages listen to name from now on, as when a page asks
  // itself; a kept event of that name is handed over.
  virtual ShellResult<> listen(std::string_view label, std::string_view name) = 0;

  // Windows.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual ShellResult<> create_window(WindowConfig config) = 0;
  virtual ShellResult<> show_window(std::string_view label) = 0;
  virtual ShellResult<> hide_window(std::string_view label) = 0;
  virtual ShellResult<> unminimize_window(std::string_view label) = 0;
  virtual ShellResult<> focus_window(std::string_view label) = 0;
  virtual ShellResult<> close_window(std::string_view label) = 0;
  virtual ShellResult<bool> is_window_visible(std::string_view label) const = 0;
  virtual ShellResult<> set_always_on_top(std::string_view label, bool on) = 0;
  virtual ShellResult<> set_fullscreen(std::string_view label, bool on) = 0;
  virtual ShellResult<> clear_effects(std::string_view label) = 0;
  virtual ShellResult<Size> inner_size(std::string_view label) const = 0;
  virtual ShellResult<Size> outer_size(std::string_view label) const = 0;
  virtual ShellResult<> set_inner_size(std::string_view label, Size size) = 0;
  virtual ShellResult<> set_outer_position(std::string_view label, Position position) = 0;
  // The monitor that holds the window; nullopt when it cannot be told.
  virtual ShellResult<std::optional<MonitorInfo>> current_monitor(std::string_view label) const = 0;
  // The primary monitor; nullopt when it cannot be told.
  virtual ShellResult<std::optional<MonitorArea>> primary_monitor() const = 0;
  // Clicks and moves over the window go to the windows below it (ignore) or
  // to the window itself.
  virtual ShellResult<> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;

  // Menus and the tray.
  virtual ShellResult<> create_menu(std::string menu_id, Menu menu) = 0;
  virtual ShellResult<> set_menu_text(std::string_view menu_id, std::string_view entry_id, std::string text) = 0;
  virtual ShellResult<> create_tray(TrayConfig config) = 0;
  virtual bool has_tray(std::string_view id) const = 0;
  virtual ShellResult<> set_tray_tooltip(std::string_view id, std::string tooltip) = 0;
  virtual ShellResult<> set_tray_icon(std::string_view id, Image icon) = 0;

  // Notifications (system toasts).
  virtual ShellResult<> show_notification(Notification notification) = 0;
  virtual ShellResult<> register_action_types(std::vector<NotificationActionType> types) = 0;
  virtual void on_notification_action(std::function<void(const NotificationAction&)> listener) = 0;

  // Dialogs: the answer comes later, on the main thread; nullopt when the
  // user cancelled.
  virtual void pick_paths(FileDialog dialog,
                          std::function<void(ShellResult<std::optional<std::vector<std::filesystem::path>>>)> done) = 0;
  // Whether pick_paths can show a dialog at all; without one it answers
  // unsupported, and the pages do not offer what would only fail.
  virtual bool has_file_dialogs() const = 0;

  // Autostart entry (launch arguments fixed when the app was built).
  virtual ShellResult<> set_autostart(bool enabled) = 0;
  virtual ShellResult<bool> autostart_enabled() const = 0;

  // Global shortcuts; presses and releases reach the shortcut handler.
  virtual ShellResult<> register_shortcut(Shortcut shortcut) = 0;
  virtual ShellResult<> unregister_shortcut(const Shortcut& shortcut) = 0;

  // The path resolver: the per-user configuration folder and log folder of
  // the application (identifier-named); nullopt when the system has none.
  virtual std::optional<std::filesystem::path> app_config_dir() const = 0;
  virtual std::optional<std::filesystem::path> app_log_dir() const = 0;

  // The identity the application was built with.
  virtual const ShellIdentity& identity() const = 0;
};

template <typename T>
std::shared_ptr<T> AppHandle::state() const {
  return std::static_pointer_cast<T>(runtime_->find_state(std::type_index(typeid(T))));
}

template <typename T>
bool AppHandle::manage(std::shared_ptr<T> value) const {
  return runtime_->manage_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
}

// ---- Building the application ----------------------------------------------

using SecondInstanceHandler =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string working_folder)>;
using ShortcutHandler = std::function<void(const AppHandle&, const Shortcut&, ShortcutState)>;
// Answers false, without answering the call, when no command has that name;
// the shell then rejects the call itself.
using CommandHandler = std::function<bool(const AppHandle&, Invocation)>;
using SetupHandler = std::function<std::expected<void, std::string>(const AppHandle&)>;
using WindowEventHandler = std::function<void(const AppHandle&, std::string_view label, WindowEvent&)>;

// The plugins, each one started in the order in which it was added.
struct SingleInstancePlugin {
  SecondInstanceHandler on_second_instance;
};
struct NotificationPlugin {};
struct DialogPlugin {};
struct ClipboardPlugin {};
struct AutostartPlugin {
  std::vector<std::string> launch_args;  // the entry's command-line arguments
};
struct GlobalShortcutPlugin {
  std::vector<Shortcut> shortcuts;  // registered when the app is built
  ShortcutHandler handler;
};
using ShellPlugin = std::variant<SingleInstancePlugin, NotificationPlugin, DialogPlugin, ClipboardPlugin,
                                 AutostartPlugin, GlobalShortcutPlugin>;

// What the program configures before building. Plain data, filled on the
// main thread.
struct ShellSetup {
  std::vector<std::string> args;  // this process's command line, program path first
  std::string working_folder;
  std::vector<ShellPlugin> plugins;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  CommandHandler on_command;
  SetupHandler on_setup;
  WindowEventHandler on_window_event;
  // The system asks the program to end (the session ends, the console is
  // closed or interrupted): starts the orderly quit, which ends with an exit
  // request, and returns at once. Main thread. None: the shell asks for the
  // exit with 0 itself.
  std::function<void(const AppHandle&)> on_quit_request;

  template <typename T>
  void manage(std::shared_ptr<T> value) {
    states.emplace_back(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
};

// A built application, owned by the main thread.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  virtual AppHandle handle() = 0;
  // Runs set-up, then the event loop, on the calling thread until an exit is
  // requested; answers that exit's code. A set-up error ends the loop before
  // it serves anything and is answered as the error's text.
  virtual std::expected<int, std::string> run() = 0;
};

// What building gives: the application, or none when another copy of the
// program runs and has received this start's arguments.
struct BuildOutcome {
  std::unique_ptr<ShellApp> app;
  bool handed_to_running_copy() const { return app == nullptr; }
};

// A window shell implementation. build is called once, on the main thread.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual ShellResult<BuildOutcome> build(ShellSetup setup, ShellConfig config) = 0;
};

// Whether label matches a window pattern of the access table.
inline bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  if (pattern.ends_with('*')) {
    const auto prefix = pattern.substr(0, pattern.size() - 1);
    return label.starts_with(prefix);
  }
  return pattern == label;
}

}  // namespace velkrin::platform
