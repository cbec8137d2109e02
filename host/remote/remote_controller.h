#pragma once
// The host's remote controller: whether each phone may steer the PC (asked
// once, remembered by the user interface), one remote session per steering
// phone, the translation of its messages into input actions, the pause while
// somebody uses the PC's own mouse, and the replies and events of every
// change.
//
// Decisions are taken under the state lock; replies, input and events go out
// after it is released, in the order they were decided. The injector and the
// reply table have their own locks, never taken with the state lock held.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "companion/remote/input_action.h"
#include "companion/remote/remote_input.h"
#include "core/families/remote.h"
#include "core/session/extension_handlers.h"
#include "host/service/host_config.h"

namespace velkrin::host {

// Sends one RemoteState record to a phone; failures are ignored.
using RemoteReplyTarget = std::function<void(const families::RemoteState&)>;

// One step decided under the lock, carried out after it.
struct RemoteAction {
  struct Input {
    companion::InputAction input;
  };
  struct Reply {
    std::string device_id;
    families::RemoteStateCode state = families::RemoteStateCode::Allowed;
    std::optional<std::uint32_t> pause_ms;
  };
  struct Ask {
    std::string device_id, phone_name;
  };
  struct AskDone {
    std::string device_id;
  };
  std::variant<Input, Reply, Ask, AskDone> step;
};

class RemoteController {
 public:
  static constexpr std::uint32_t kPauseMs = 2000;
  static constexpr std::int64_t kGuardThreshold = 3;
  static constexpr std::size_t kTextMax = 1024;

  // now_ms: a monotonic millisecond clock (tests drive it by hand).
  RemoteController(std::map<std::string, RemotePermission, std::less<>> permissions,
                   std::shared_ptr<InputInjector> input, HostEventSink events,
                   std::function<std::uint64_t()> now_ms = {});

  // A phone's remote-control message (on its session's reader thread); the
  // session is where replies to that phone go from now on.
  void on_remote_request(const session::SessionRef& session, const session::RemotePeer& peer,
                         families::RemoteMsg msg);
  // The same with a reply target of the caller's choosing.
  void on_remote_message(RemoteReplyTarget reply, const session::RemotePeer& peer, families::RemoteMsg msg);

  // The user's decision for a phone (the permission commands).
  void record_remote_permission(std::string_view device_id, bool allowed);
  // Local pointer activity: amount = distance moved in the last window,
  // forced for the hot key and stop_remote.
  void remote_guard_event(std::int64_t amount, bool forced);
  // The pairing was removed: the phone's remote session ends and its
  // permission is forgotten, so a re-paired key is asked again.
  void forget(std::string_view device_id);
  // A phone's session ended: its remote session ends (laser hidden, a
  // pending question withdrawn). Only when `session` is still the one
  // replies go to (a replaced session's end changes nothing); null matches any.
  void session_closed(std::string_view device_id, const session::SessionHandle* session);

  // The permission as the host holds it now.
  RemotePermission permission_of(std::string_view device_id) const;

 private:
  enum class Phase : std::uint8_t { allowed, asking, paused, secure_desktop };
  struct RemoteSession {
    std::string phone_name;
    companion::RemotePointer pointer;
    std::int32_t zoom_rem = 0;
    Phase state = Phase::allowed;
  };

  struct Reply {
    RemoteReplyTarget target;
    const void* identity = nullptr;
  };

  std::uint64_t now() const;
  void dispatch(std::vector<RemoteAction> actions);
  void handle(RemoteReplyTarget target, const void* identity, const session::RemotePeer& peer,
              families::RemoteMsg msg);
  void open(const session::RemotePeer& peer, bool open);
  void input(const session::RemotePeer& peer, const families::RemoteMsg& msg);
  std::optional<companion::InputAction> translate(RemoteSession& s, const families::RemoteMsg& msg);

  const std::function<std::uint64_t()> now_ms_;
  const HostEventSink events_;

  mutable std::mutex state_mutex_;
  std::map<std::string, RemotePermission, std::less<>> permissions_;  // guarded by state_mutex_
  std::map<std::string, RemoteSession, std::less<>> sessions_;       // guarded by state_mutex_
  std::uint64_t pause_deadline_ = 0;                                  // guarded by state_mutex_

  std::mutex input_mutex_;
  std::shared_ptr<InputInjector> input_;  // guarded by input_mutex_

  std::mutex replies_mutex_;
  std::map<std::string, Reply, std::less<>> replies_;  // guarded by replies_mutex_
};

}  // namespace velkrin::host
