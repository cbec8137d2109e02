#pragma once
// The clipboard monitor: the texts the user copies on the PC join the
// clipboard history, as the history settings say (record_pc_copies,
// ignore_private, exclude_apps). It looks at the clipboard 600 ms after each
// change of its sequence number (where the clipboard cannot tell of changes,
// every 600 ms); the clipboard is opened only after a change, and only while
// PC copies are recorded.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "platform/window_shell.h"

namespace velkrin::host {
class Host;
}

namespace velkrin::app {

// Whether a copy by the program at owner_path is kept out by exclude_apps:
// the path's last component against each trimmed entry, same byte length,
// ASCII letters without regard to case.
bool excluded_app(std::string_view owner_path, const std::vector<std::string>& exclude_apps);

// One look at the clipboard: when its sequence number moved past baseline,
// the copy is judged and maybe recorded, and baseline follows.
void clipboard_monitor_pass(const platform::AppHandle& app, host::Host& host, std::uint32_t& baseline);

// The monitor's loop: the sequence number now is the baseline (what is on
// the clipboard at start is never recorded), then a pass 600 ms after each
// change until the shell or the host goes or stop is requested. The
// caller's thread.
void run_clipboard_monitor(std::weak_ptr<platform::ShellRuntime> runtime, std::weak_ptr<host::Host> host,
                           std::stop_token stop);
// The same on a thread of its own, for the life of the process.
void spawn_clipboard_monitor(std::weak_ptr<platform::ShellRuntime> runtime, std::weak_ptr<host::Host> host);

inline constexpr std::string_view kHistoryShortcut = "Ctrl+Shift+H";

// Ctrl+Shift+H unregistered, then registered again when enabled; a failed
// registration is logged ("history shortcut not registered: ...").
void register_history_hotkey(const platform::AppHandle& app, bool enabled);
// A press of the history shortcut: the main window comes to the front and the
// pages hear "velkrin://clip-history".
void on_history_hotkey(const platform::AppHandle& app);

// The sync task: waits (polling every 0.5 s) for the host, then registers
// the history shortcut as the settings say, starts the clipboard monitor and
// prunes the clipboard history at once and every six hours. A thread of its
// own, until the shell goes.
void spawn_sync_task(std::weak_ptr<platform::ShellRuntime> runtime);

}  // namespace velkrin::app
