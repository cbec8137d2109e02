#pragma once
// The single-instance guard: one running copy of the program per user. The
// first start claims the guard and listens for later starts; a later start
// hands its command line and working folder to the running copy and ends.
//
// On Linux the claim is a lock file and the hand-over a local socket, both in
// a runtime folder that only the user can enter; each side checks that the
// other runs as the same user. On Windows the claim is the first instance of
// a named pipe that admits only the user, and a later start checks that the
// pipe it reaches belongs to that user.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace velkrin::platform {

// A later start's command line (program path first) and working folder.
struct LaterStart {
  std::vector<std::string> args;
  std::string working_folder;
};

// Held by the running copy. Its own thread receives later starts and calls
// on_later_start with each, one at a time; the later start is told it was
// received once the callback has returned. Destroying the guard stops that
// thread and gives the claim up.
class SingleInstanceGuard {
 public:
  using OnLaterStart = std::function<void(LaterStart)>;

  // Another copy held the claim and has received this start's arguments.
  struct HandedOver {};

  // Claims the guard for app_id, or hands start over to the copy that holds
  // it. Fails when the runtime folder is unsafe (another owner, open to
  // others), the claim cannot be taken, or a running copy cannot be reached
  // within a few seconds. Main thread, once per process.
  static std::expected<std::variant<std::unique_ptr<SingleInstanceGuard>, HandedOver>, std::error_code> claim(
      std::string_view app_id, const LaterStart& start, OnLaterStart on_later_start);

  virtual ~SingleInstanceGuard() = default;

 protected:
  SingleInstanceGuard() = default;
};

}  // namespace velkrin::platform
