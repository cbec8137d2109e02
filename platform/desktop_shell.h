#pragma once
// The system's desktop around the program's pages: the notification-area
// icon with its menu and balloons, global hot keys, the per-user autostart
// entry, the file and folder dialogs, and the session's end asking the
// program to end (the console's interrupt and close are
// platform/quit_signals.h's).
//
// The window shell's model (app/shell/shell_core.h) decides what is shown;
// a Desktop only shows it and reports what the user did, through the
// callbacks it was started with.
//
// Windows: one hidden window on the thread "velkrin-shell", with its own
// message loop, owns the icon, the menus, the balloons and the hot keys; each
// dialog runs on a thread of its own, owned by the program's page window when
// one is open. The Desktop may be destroyed on any thread, its own included. The Linux stand-in has no desktop of
// its own: start_desktop fails with unsupported, and so do the autostart
// calls, so the shell keeps its models and answers unsupported as before.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_shell.h"

namespace velkrin::platform {

// What a Desktop reports. Each callback runs on the desktop's own thread (a
// dialog's answer on its dialog thread) and must not wait for the main
// thread; posting to it is what they are for.
struct DesktopCallbacks {
  // A click or double click on the icon (right-button releases that open
  // the menu are reported too, before the menu opens).
  std::function<void(const std::string& tray_id, TrayIconEvent event)> tray_event;
  // The menu to open for a right click on the icon, as the model holds it
  // now; nullopt: none opens.
  std::function<std::optional<Menu>(const std::string& tray_id)> tray_menu;
  // An entry of that menu was chosen.
  std::function<void(const std::string& tray_id, const std::string& entry_id)> menu_chosen;
  // The balloon shown with this id was clicked; 0 when the click cannot be
  // tied to one (it was clicked before, timed out or was replaced).
  std::function<void(std::uint64_t balloon_id)> balloon_clicked;
  // A registered hot key was pressed (the system reports presses only).
  std::function<void(const Shortcut& shortcut)> shortcut_pressed;
  // The session ends and asks the program to end: start the orderly quit
  // and wait for it, at
  // most the time given; returns when the quit has asked for the exit or
  // the time is up.
  std::function<void(std::chrono::milliseconds allowed)> end_requested;
  // Something outside asks the program to close (Windows: WM_CLOSE from
  // taskkill without /F or an installer): start the orderly quit; returns at
  // once.
  std::function<void()> close_requested;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Adds the icon, or changes the one of that id: tooltip (cut to what the
  // system keeps) and image (nullopt: the program's own icon). The icon is
  // added again when the taskbar restarts. Any thread.
  virtual ShellResult<> set_tray(const std::string& id, const std::string& tooltip,
                                 const std::optional<Image>& icon) = 0;
  virtual ShellResult<> remove_tray(const std::string& id) = 0;

  // Shows a balloon with title and text from the icon of that id; a click on
  // it reaches balloon_clicked with balloon_id. Any thread.
  virtual ShellResult<> show_balloon(const std::string& tray_id, const std::string& title, const std::string& text,
                                     std::uint64_t balloon_id) = 0;

  // Global hot keys ("Ctrl+Shift+V"). A key another program holds fails with
  // refused; an accelerator this desktop cannot express fails with failed.
  // Any thread.
  virtual ShellResult<> register_hotkey(const Shortcut& shortcut) = 0;
  virtual ShellResult<> unregister_hotkey(const Shortcut& shortcut) = 0;

  // Opens the dialog and answers on its own thread: the chosen paths,
  // nullopt when the user cancelled. Any thread; returns at once.
  virtual void pick_paths(FileDialog dialog,
                          std::function<void(ShellResult<std::optional<std::vector<std::filesystem::path>>>)> done) = 0;
  // Closes the dialogs open now, each answering as cancelled, and any
  // opened later at once: the program ends. Any thread; returns at once.
  virtual void close_dialogs() = 0;
};

// Starts the desktop (Windows: its thread and hidden window). Fails with unsupported where there is no desktop.
// Once per process; main thread.
ShellResult<std::unique_ptr<Desktop>> start_desktop(DesktopCallbacks callbacks);

// The per-user autostart entry named name: this program's path followed by
// args (Windows: the value name under HKCU\...\Run). Any thread. The Linux
// stand-in fails with unsupported.
ShellResult<> set_autostart_entry(const std::string& name, const std::vector<std::string>& args, bool enabled);
// Whether the entry exists and starts this program.
ShellResult<bool> autostart_entry_enabled(const std::string& name);

// A program built for the graphical desktop has no console of its own: when
// requested, or when the program was started from a console, its standard
// output and error go to that console (a new one when requested and there is
// none). Output already redirected to a file or pipe stays there. Main
// thread, before anything is printed. A console borrowed from the program's
// starter keeps its Ctrl+C and Ctrl+Break for the commands run there; the
// program quits on them only in a console of its own. Nothing on Linux.
void attach_console(bool requested);

}  // namespace velkrin::platform
