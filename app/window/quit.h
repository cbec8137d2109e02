#pragma once
// Quitting in order: the phones are told their media streams end, every
// listener of the host stops so that nothing new comes in, the sessions get a
// Close frame, the virtual camera stops, and the event loop is asked to end
// the program with exit code 0. The stores written in the background, and
// the markers of open photo-backup runs, are written before the listeners
// stop and again once the sessions are closed (the runs ended then).
//
// Every wait is bounded: the wake-up connection, the listener thread, its
// connections' drain, discovery, mDNS, the links watcher and the file
// delivery worker each have a time limit, and a step that overruns is left
// behind; the program still exits.
// Each handle is taken out of its slot under that slot's lock and the lock
// released before the handle is acted on, so a second quit finds the slots
// empty and skips those steps.
#include <chrono>
#include <functional>

#include "platform/window_shell.h"

namespace velkrin::host {
class Host;
}

namespace velkrin::app {

struct QuitLimits {
  std::chrono::milliseconds wake_connect{1000};
  std::chrono::milliseconds listener_thread{2000};
  std::chrono::milliseconds drain{2000};
  std::chrono::milliseconds discovery{2000};
  std::chrono::milliseconds mdns{1000};
  std::chrono::milliseconds links_watcher{2000};
  std::chrono::milliseconds https_grace{2000};
  std::chrono::milliseconds deliveries{2000};
  // The stores written off the callers' threads (the notes and history).
  std::chrono::milliseconds saves{5000};
};

struct QuitOptions {
  QuitLimits limits;
  // Ends the process at once with the code, when the event loop can no
  // longer be asked to; tests replace it.
  std::function<void(int code)> exit_now;
};

// The quit thread's body. Returns once the exit request has been delivered;
// when it cannot be, options.exit_now (by default: flush and end the process)
// runs with 0. Any thread but the main thread, which must keep dispatching.
void quit_app(const platform::AppHandle& app, QuitOptions options = {});

// Quit's steps for the host alone: streams ended, listeners stopped,
// sessions closed, stores written. A step already taken is skipped.
void stop_host(host::Host& host, const QuitLimits& limits = {});

// Starts quit_app on a new unnamed thread and returns at once.
void spawn_quit(const platform::AppHandle& app);

// The update install's way out: 400 ms, then the exit request with 0,
// without the steps of quit_app.
void exit_after_delay(const platform::AppHandle& app, QuitOptions options = {});

}  // namespace velkrin::app
