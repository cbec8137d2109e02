#pragma once
// The remote guard: while a phone steers the PC, the local mouse and
// Ctrl+Alt+Esc take over at once. Local moves are measured as distances
// (moves this program injected only set the point they are measured from)
// and reported at most every 150 ms; the hot key is reported at once.
//
// A guard that cannot start never lets remote input run unwatched: it pauses
// every phone, logs why, and keeps trying (pausing again) while it is wanted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/input.h"
#include "platform/window_shell.h"

namespace velkrin::app {

class RemoteGuard {
 public:
  // report(amount, forced): the host's remote_guard_event. Called on the
  // guard's own threads.
  using Report = std::function<void(std::int64_t amount, bool forced)>;
  static constexpr std::chrono::milliseconds kInterval{150};
  static constexpr std::chrono::milliseconds kRetry{1500};

  explicit RemoteGuard(Report report);
  ~RemoteGuard();
  RemoteGuard(const RemoteGuard&) = delete;
  RemoteGuard& operator=(const RemoteGuard&) = delete;

  // Runs the guard while wanted is true. Blocks for at most about 2 s (the
  // watch's start). Any thread; calls are serialized.
  void set_wanted(bool wanted);
  // Whether the watch runs now (false while failing or stopped).
  bool watching() const;

 private:
  struct Channel;
  void start_locked();
  void stop_locked();
  void on_move(platform::ScreenPoint p, bool injected);

  const Report report_;
  mutable std::mutex control_;  // serializes starts and stops
  bool wanted_ = false;         // guarded by control_
  std::unique_ptr<platform::LocalWatch> watch_;  // guarded by control_
  std::shared_ptr<Channel> channel_;            // guarded by control_
  std::thread timer_;                           // guarded by control_
  std::atomic<std::thread::id> timer_id_{};

  std::mutex position_mutex_;
  std::optional<platform::ScreenPoint> last_;  // guarded by position_mutex_
  std::shared_ptr<Channel> moves_;             // guarded by position_mutex_
};

// Switches the program's guard (one per shell, created on first use); it
// reports to the running host.
void start_remote_guard(const platform::AppHandle& app, bool wanted);

}  // namespace velkrin::app
