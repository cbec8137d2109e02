#pragma once
// The PC clipboard's text to the phones: once on request (the tray, the
// send_clipboard command, Ctrl+Shift+V), or each new text while the
// clipboard watch is on. Both hand a clipboard item to the outbox delivery;
// only text leaves this way (a phone pulls an image through the snapshot).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/window_shell.h"

namespace velkrin::app {

// True when the text is new to the clipboard watch: the last-clipboard
// digest, shared with the program's own writes, then holds it. An empty
// text is never new.
bool note_clipboard_seen(const platform::AppHandle& app, const std::string& text);
// The same for the clipboard monitor, on its own digest.
bool note_monitor_seen(const platform::AppHandle& app, const std::string& text);

// Reads the clipboard once and sends its text with the HTML fragment; the
// toast "notify.clipEmpty" when there is no text. Main thread.
void send_clipboard_to_phone(const platform::AppHandle& app);

// Takes the text now on the clipboard as seen, so the text found at start
// is never sent. Then one poll: the clipboard's text, if new, goes to the
// phones when watch (the setting as read at the poll's start) is on. The
// digest follows every poll, watch on or off.
void clipboard_watch_start(const platform::AppHandle& app);
void clipboard_watch_poll(const platform::AppHandle& app, bool watch);

// The watch loop: start, then a poll every clipboard_poll_ms (250 ms at
// least) until the process ends or stop is set. Runs on a thread of its own.
void spawn_clipboard_watch(std::weak_ptr<platform::ShellRuntime> runtime,
                           std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace velkrin::app
