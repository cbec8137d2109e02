#pragma once
// Windows tells of clipboard changes only to a window that listens for them:
// this is that window, message-only, on a thread of its own ("velkrin-clipboard"),
// and the waits that its news ends.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace velkrin::platform::win32 {

class ClipboardListener {
 public:
  // Starts the thread and waits until its window listens. Fails, with the
  // system's text, when the thread cannot start, the window class cannot be
  // registered, the window cannot be made or the system does not take it as
  // a listener; nothing is left running then. Any thread.
  static std::expected<std::unique_ptr<ClipboardListener>, std::string> create();

  // Ends the window and its thread. No wait may be running, and it is not
  // called on the listener's own thread.
  ~ClipboardListener();
  ClipboardListener(const ClipboardListener&) = delete;
  ClipboardListener& operator=(const ClipboardListener&) = delete;

  // Blocks until the clipboard's sequence number differs from seen, stop is
  // requested or at_most has passed; gives the sequence number then. Any
  // thread but the listener's.
  std::uint32_t wait_for_change(std::uint32_t seen, std::chrono::milliseconds at_most, std::stop_token stop);

  // How many threads are in wait_for_change now (for tests, which make a
  // change only once a waiter waits).
  int waiters() const;

 private:
  ClipboardListener() = default;
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run(std::promise<std::string>& ready);
  void changed();

  // Set by the destructor: a close sent by anyone else is refused, since a
  // listener gone would leave the waits asleep to their limit.
  std::atomic<bool> closing_ = false;
  mutable std::mutex mu_;
  std::condition_variable_any change_;  // with mu_: the system told of a change
  int waiters_ = 0;                     // guarded by mu_
  HWND window_ = nullptr;               // set before create() returns; used by the thread and the destructor
  std::thread thread_;
};

}  // namespace velkrin::platform::win32
