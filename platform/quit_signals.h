#pragma once
// The user or the session asking the process to end from outside the
// program's own windows: Ctrl+C in the terminal it was started from, a
// termination request from the system or a service manager, a closing
// terminal or console, log-off and shut-down where the system tells a
// console program of them. The first request calls the callable once, on the
// watcher's own thread: it must start the orderly quit and return promptly.
// A later request means the user insists (or the quit hangs): the process
// ends at once, as the system's default handling of that request would.
//
// Linux: SIGINT, SIGTERM and SIGHUP. Windows: the console's Ctrl+C,
// Ctrl+Break and close, log-off and shut-down (a program without a console
// hears of a session's end through its windows instead; the desktop shell
// handles that and calls the same quit).
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace velkrin::platform {

class QuitRequests {
 public:
  // Starts watching; one watcher per process (a second is refused while the
  // first lives). Fails with the system's text. Any thread.
  static std::expected<std::unique_ptr<QuitRequests>, std::string> watch(std::function<void()> on_quit);
  // Stops watching and gives the requests back to the system's default
  // handling. Waits for the callable if it is running. Not on the watcher's
  // thread (not from inside the callable).
  virtual ~QuitRequests() = default;

 protected:
  QuitRequests() = default;
};

}  // namespace velkrin::platform
