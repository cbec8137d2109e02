#pragma once
// The PC clipboard's text to the phones: once on request (the tray, the
// send_clipboard command, Ctrl+Shift+V), or each new text while the
// clipboard watch is on. Both hand a clipboard item to the outbox delivery;
// only text leaves this way (a phone pulls an image through the snapshot).
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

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
// digest follows every poll, watch on or off. A poll gives false when it
// could not look (the clipboard held by another program): the same copy is
// to be looked at again.
void clipboard_watch_start(const platform::AppHandle& app);
bool clipboard_watch_poll(const platform::AppHandle& app, bool watch);

// The watch loop: start, then a poll clipboard_poll_ms (250 ms at least)
// after each change of the clipboard, until the shell goes or stop is
// requested. Where the clipboard cannot tell of changes, a poll every
// clipboard_poll_ms. The caller's thread.
void run_clipboard_watch(std::weak_ptr<platform::ShellRuntime> runtime, std::stop_token stop);
// The same on a thread of its own, for the life of the process.
void spawn_clipboard_watch(std::weak_ptr<platform::ShellRuntime> runtime);

}  // namespace velkrin::app
