/*
 * Turns a phone's remote-control messages into injected input, replies and host events. A message
 * reaches handle, which files the reply target when the phone opens control and then calls open or
 * input. Those work on permissions_, sessions_ and a pause deadline shared by all phones, and
 * collect RemoteAction steps that dispatch carries out in order. The user's decision, local mouse
 * use, an unpairing and a lost session change the same tables through their own entry points.
 * Input from a phone without an open session is dropped.
 */
#include "host/remote/remote_controller.h"

#include <algorithm>
#include <chrono>

#include "core/log/log.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"

namespace velkrin::host {

namespace {

namespace fam = families;
using Code = fam::RemoteStateCode;

std::string state_text(Code c) { return std::string(fam::word_of(c)); }

RemoteAction reply(const std::string& id, Code c, std::optional<std::uint32_t> pause_ms = std::nullopt) {
  return RemoteAction{RemoteAction::Reply{id, c, pause_ms}};
}
RemoteAction input_step(companion::InputAction a) { return RemoteAction{RemoteAction::Input{std::move(a)}}; }
RemoteAction hide_laser() { return input_step(companion::InputLaser{0.0F, 0.0F, false}); }

companion::InputKey presenter_key(std::string name) {
  return companion::InputKey{std::move(name), fam::PointerAction::Click, 0};
}

}  // namespace

// Without a clock from the caller, time counts from construction on steady_clock, so a change of
// the wall clock cannot stretch or cut a pause. pause_deadline_ starts at 0 and the time is
// unsigned, so a new controller is not paused.
RemoteController::RemoteController(std::map<std::string, RemotePermission, std::less<>> permissions,
                                   std::shared_ptr<InputInjector> input, HostEventSink events,
                                   std::function<std::uint64_t()> now_ms)
    : now_ms_(now_ms ? std::move(now_ms)
                     : std::function<std::uint64_t()>([origin = std::chrono::steady_clock::now()] {
                         return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               std::chrono::steady_clock::now() - origin)
                                                               .count());
                       })),
      events_(std::move(events)),
      permissions_(std::move(permissions)),
      input_(std::move(input)) {
  // Only decisions are kept: an "unset" entry is no entry.
  std::erase_if(permissions_, [](const auto& p) { return p.second == RemotePermission::unset; });
}

std::uint64_t RemoteController::now() const { return now_ms_(); }

RemotePermission RemoteController::permission_of(std::string_view device_id) const {
  std::lock_guard lock(state_mutex_);
  const auto it = permissions_.find(device_id);
  return it == permissions_.end() ? RemotePermission::unset : it->second;
}

void RemoteController::on_remote_request(const session::SessionRef& session, const session::RemotePeer& peer,
                                         families::RemoteMsg msg) {
  // The stored reply holds the session weakly, so the reply table does not keep a closed session
  // alive. The raw pointer passed on is just an identity for session_closed to compare and is not
  // dereferenced.
  std::weak_ptr<session::SessionHandle> weak = session;
  RemoteReplyTarget target = [weak](const fam::RemoteState& state) {
    if (auto s = weak.lock()) (void)session::send_frame(*s->writer, fam::encode_remote_reply(state));
  };
  handle(std::move(target), session.get(), peer, std::move(msg));
}

void RemoteController::on_remote_message(RemoteReplyTarget target, const session::RemotePeer& peer,
                                         families::RemoteMsg msg) {
  handle(std::move(target), nullptr, peer, std::move(msg));
}

void RemoteController::handle(RemoteReplyTarget target, const void* identity, const session::RemotePeer& peer,
                              families::RemoteMsg msg) {
  // A peer without this mark gets no answer at all, not even a denial.
  if (!peer.allowed) return;
  if (const auto* o = std::get_if<fam::RemoteOpen>(&msg)) {
    // The target must be filed before open runs, since dispatch looks it up to send the first
    // answer. A close is answered through the target of the earlier open.
    if (o->open) {
      // From now on this phone's replies go to the session that asked.
      std::lock_guard lock(replies_mutex_);
      replies_[peer.device_id] = Reply{std::move(target), identity};
    }
    open(peer, o->open);
    return;
  }
  if (std::holds_alternative<fam::RemoteState>(msg)) return;  // the phone's own report: nothing to do
  input(peer, msg);
}

// The stored permission decides an opening: allowed starts a session at once, denied gets a
// refusal and no session, and unset starts a session that waits for the user's answer. A close is
// answered with Closed even when there was no session to end.
void RemoteController::open(const session::RemotePeer& peer, bool open) {
  std::vector<RemoteAction> actions;
  if (open) {
    log::info("remote control requested", {{"peer", peer.peer_name}});
    std::lock_guard lock(state_mutex_);
    const auto it = permissions_.find(peer.device_id);
    const auto permission = it == permissions_.end() ? RemotePermission::unset : it->second;
    if (permission == RemotePermission::allowed) {
      // A repeated open starts afresh, without the old pointer state or zoom remainder. The shared
      // pause deadline stays, so with a deadline of 12000 an input at 10500 is answered with
      // Paused and 1500 ms.
      RemoteSession s;
      s.phone_name = peer.peer_name;
      sessions_[peer.device_id] = std::move(s);
      actions.push_back(reply(peer.device_id, Code::Allowed));
    } else if (permission == RemotePermission::denied) {
      actions.push_back(reply(peer.device_id, Code::Denied));
    } else {
      RemoteSession s;
      s.phone_name = peer.peer_name;
      s.state = Phase::asking;
      sessions_[peer.device_id] = std::move(s);
      actions.push_back(reply(peer.device_id, Code::Asking));
      actions.push_back(RemoteAction{RemoteAction::Ask{peer.device_id, peer.peer_name}});
    }
  } else {
    std::lock_guard lock(state_mutex_);
    for (const auto& cleanup : companion::remote_events_for(
             sessions_, peer.device_id, [](const RemoteSession& s) { return s.state == Phase::asking; })) {
      if (cleanup.kind == companion::RemoteCleanup::Kind::laser) actions.push_back(hide_laser());
      else actions.push_back(RemoteAction{RemoteAction::AskDone{cleanup.device_id}});
    }
    actions.push_back(reply(peer.device_id, Code::Closed));
  }
  dispatch(std::move(actions));
}

// Called with state_mutex_ held, because the motion helpers work on state the session carries from
// one message to the next. An empty result means there is nothing to inject.
std::optional<companion::InputAction> RemoteController::translate(RemoteSession& s, const families::RemoteMsg& msg) {
  if (const auto* p = std::get_if<fam::RemotePointer>(&msg)) {
    switch (p->kind) {
      case fam::kPointerMove: {
        const auto step = companion::pointer_accel(s.pointer, p->a, p->b, p->dt);
        if (step.a == 0 && step.b == 0) return std::nullopt;
        return companion::InputMove{step.a, step.b};
      }
      case fam::kPointerScroll: {
        const auto step = companion::scroll_step(s.pointer, p->a, p->b);
        if (step.a == 0 && step.b == 0) return std::nullopt;
        return companion::InputScroll{step.a, step.b};
      }
      case fam::kPointerZoom: {
        // Small amounts add up in zoom_rem until they reach 100: 60 gives no step, another 60
        // gives one and keeps 20, and a further 79 makes 99 and gives none.
        const auto steps = companion::zoom_step(s.zoom_rem, p->a);
        if (steps == 0) return std::nullopt;
        return companion::InputZoom{steps};
      }
      default: break;
    }
    return std::nullopt;
  }
  if (const auto* b = std::get_if<fam::RemoteButton>(&msg)) {
    return companion::InputButton{static_cast<std::uint8_t>(b->button), b->action};
  }
  if (const auto* k = std::get_if<fam::RemoteKey>(&msg)) {
    if (!companion::is_remote_key_name(k->key)) return std::nullopt;
    // A key has no double click, so Double becomes Click. The mask keeps the low four modifier
    // bits: 0xFF becomes 0x0F.
    const auto action = k->action == fam::PointerAction::Double ? fam::PointerAction::Click : k->action;
    return companion::InputKey{k->key, action, static_cast<std::uint8_t>(k->mods & 0x0F)};
  }
  if (const auto* t = std::get_if<fam::RemoteText>(&msg)) {
    // The limit counts bytes before filtering, and a longer text is refused whole, not cut: 1024
    // bytes pass, 1025 do not.
    if (t->text.empty() || t->text.size() > kTextMax) return std::nullopt;
    auto filtered = companion::filter_remote_text(t->text);
    if (filtered.empty()) return std::nullopt;
    return companion::InputText{std::move(filtered)};
  }
  if (const auto* pr = std::get_if<fam::RemotePresenter>(&msg)) {
    switch (pr->action) {
      case fam::PresenterAction::Next: return presenter_key("page_down");
      case fam::PresenterAction::Prev: return presenter_key("page_up");
      case fam::PresenterAction::Start: return presenter_key("f5");
      case fam::PresenterAction::End: return presenter_key("esc");
      case fam::PresenterAction::Black: return presenter_key("b");
      case fam::PresenterAction::LaserOff: return companion::InputLaser{0.0F, 0.0F, false};
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// The laser position of a pointer record: 0..10000 to fractions, a negative
// x hides the dot.
companion::InputLaser laser_of(const fam::RemotePointer& p) {
  if (p.a < 0) return companion::InputLaser{0.0F, 0.0F, false};
  // Values beyond the range stick to the edge: x 12000 becomes 1.0 and a negative y becomes 0.0,
  // while 2500 scales to 0.25.
  const auto x = std::clamp<std::int32_t>(p.a, 0, 10000);
  const auto y = std::clamp<std::int32_t>(p.b, 0, 10000);
  return companion::InputLaser{static_cast<float>(x) / 10000.0F, static_cast<float>(y) / 10000.0F, true};
}

}  // namespace

// Works out the phase anew for each message and replies when it differs from the stored one. No
// timer ends a pause: the phone learns of the end with its first message after the deadline, and
// that message is carried out too.
void RemoteController::input(const session::RemotePeer& peer, const families::RemoteMsg& msg) {
  const auto* pointer = std::get_if<fam::RemotePointer>(&msg);
  // Unknown kinds and actions leave before the phase is worked out, so they cannot end a pause or
  // cause a reply.
  if (pointer && pointer->kind > fam::kPointerLaser) return;
  if (const auto* pr = std::get_if<fam::RemotePresenter>(&msg); pr && pr->action == fam::PresenterAction::Unknown) {
    return;
  }
  bool secure = false;
  {
    // The injector is asked before the state lock is taken, so that the two locks do not nest.
    std::lock_guard lock(input_mutex_);
    if (input_) secure = input_->is_secure_desktop();
  }
  std::vector<RemoteAction> actions;
  {
    std::lock_guard lock(state_mutex_);
    const auto perm = permissions_.find(peer.device_id);
    // A stored Allow without an open session injects nothing, and a session still waiting for its
    // answer drops input without a reply.
    if (perm == permissions_.end() || perm->second != RemotePermission::allowed) return;
    const auto it = sessions_.find(peer.device_id);
    if (it == sessions_.end() || it->second.state == Phase::asking) return;
    auto& s = it->second;
    const auto t = now();
    Phase next = Phase::allowed;
    std::optional<std::uint32_t> pause_ms;
    // The secure desktop outranks a pause. At exactly the deadline the pause is over. With a clock
    // that does not run backwards the rest is at most kPauseMs, so it fits 32 bits.
    if (!secure && t < pause_deadline_) {
      next = Phase::paused;
      pause_ms = static_cast<std::uint32_t>(pause_deadline_ - t);
    } else if (secure) {
      next = Phase::secure_desktop;
    }
    const bool laser = pointer && pointer->kind == fam::kPointerLaser;
    if (next != s.state) {
      s.state = next;
      // Indexed by Phase, so the entries must keep the order of that enum.
      static constexpr fam::RemoteStateCode kWire[] = {fam::RemoteStateCode::Allowed, fam::RemoteStateCode::Asking,
                                       fam::RemoteStateCode::Paused, fam::RemoteStateCode::SecureDesktop};
      actions.push_back(reply(peer.device_id, kWire[static_cast<int>(next)], pause_ms));
    }
    // The reply is already queued, so the phone hears of the resumption before its input is
    // carried out. On the secure desktop neither branch applies, and the laser is dropped too.
    if (next == Phase::allowed) {
      if (laser) {
        actions.push_back(input_step(laser_of(*pointer)));
      } else if (auto a = translate(s, msg)) {
        actions.push_back(input_step(std::move(*a)));
      }
    } else if (laser && next == Phase::paused) {
      // Paused input is dropped, but the pointer on the slide still shows.
      actions.push_back(input_step(laser_of(*pointer)));
    }
  }
  dispatch(std::move(actions));
}

// An Allow keeps an existing session and sets it to allowed. A denial erases it, hides the laser
// and answers Denied if the question was still open, or Closed if control was already granted.
void RemoteController::record_remote_permission(std::string_view device_id, bool allowed) {
  const std::string id(device_id);
  std::vector<RemoteAction> actions;
  {
    std::lock_guard lock(state_mutex_);
    permissions_[id] = allowed ? RemotePermission::allowed : RemotePermission::denied;
    const auto it = sessions_.find(id);
    const bool asking = it != sessions_.end() && it->second.state == Phase::asking;
    if (asking) actions.push_back(RemoteAction{RemoteAction::AskDone{id}});
    if (allowed) {
      if (it != sessions_.end()) {
        // This lifts a paused phase but not the shared deadline, so input before the deadline sets
        // the session back to paused.
        it->second.state = Phase::allowed;
        actions.push_back(reply(id, fam::RemoteStateCode::Allowed));
      }
    } else if (it != sessions_.end()) {
      sessions_.erase(it);
      actions.push_back(hide_laser());
      actions.push_back(reply(id, asking ? fam::RemoteStateCode::Denied : fam::RemoteStateCode::Closed));
    }
  }
  log::info("remote control permission", {{"peer", id}, {"allowed", allowed}});
  if (events_ && *events_) (*events_)(HostEvent{events::RemotePermission{id, allowed}});
  dispatch(std::move(actions));
}

// If no session is allowed or paused, the deadline stays as it was. Sessions that are asking or on
// the secure desktop get no reply.
void RemoteController::remote_guard_event(std::int64_t amount, bool forced) {
  if (amount < kGuardThreshold && !forced) return;
  std::vector<RemoteAction> actions;
  {
    std::lock_guard lock(state_mutex_);
    const bool any = std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) {
      return s.second.state == Phase::allowed || s.second.state == Phase::paused;
    });
    if (!any) return;
    const auto t = now();
    // Read before the deadline moves. With a deadline of 12000, activity at 10500 moves it to
    // 12500 without a new reply to paused phones. Activity at 12000 counts as expired, and a phone
    // that sent nothing since is told of the new pause.
    const bool expired = t >= pause_deadline_;
    pause_deadline_ = t + kPauseMs;
    for (auto& [id, s] : sessions_) {
      if (s.state == Phase::allowed || (s.state == Phase::paused && (expired || forced))) {
        s.state = Phase::paused;
        actions.push_back(reply(id, fam::RemoteStateCode::Paused, kPauseMs));
      }
    }
  }
  dispatch(std::move(actions));
}

void RemoteController::forget(std::string_view device_id) {
  std::vector<RemoteAction> actions;
  {
    std::lock_guard lock(state_mutex_);
    if (const auto it = permissions_.find(device_id); it != permissions_.end()) permissions_.erase(it);
    for (const auto& cleanup : companion::remote_events_for(
             sessions_, device_id, [](const RemoteSession& s) { return s.state == Phase::asking; })) {
      if (cleanup.kind == companion::RemoteCleanup::Kind::laser) actions.push_back(hide_laser());
      else actions.push_back(RemoteAction{RemoteAction::AskDone{cleanup.device_id}});
    }
    // A phone with nothing to clean up gets no Closed.
    if (!actions.empty()) actions.push_back(reply(std::string(device_id), fam::RemoteStateCode::Closed));
  }
  dispatch(std::move(actions));
}

void RemoteController::session_closed(std::string_view device_id, const session::SessionHandle* session) {
  {
    std::lock_guard lock(replies_mutex_);
    const auto it = replies_.find(device_id);
    // A null identity on either side counts as a match, and so does a missing reply entry, which
    // is the case after Denied or Closed.
    if (session != nullptr && it != replies_.end() && it->second.identity != nullptr &&
        it->second.identity != session) {
      return;  // a newer session of the phone carries its remote control
    }
    if (it != replies_.end()) replies_.erase(it);
  }
  std::vector<RemoteAction> actions;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& cleanup : companion::remote_events_for(
             sessions_, device_id, [](const RemoteSession& s) { return s.state == Phase::asking; })) {
      if (cleanup.kind == companion::RemoteCleanup::Kind::laser) actions.push_back(hide_laser());
      else actions.push_back(RemoteAction{RemoteAction::AskDone{cleanup.device_id}});
    }
  }
  dispatch(std::move(actions));
}

// Callers must have released the state lock, since this calls outside code. The order holds within
// one call; steps of calls on different threads may interleave.
void RemoteController::dispatch(std::vector<RemoteAction> actions) {
  for (auto& action : actions) {
    if (auto* in = std::get_if<RemoteAction::Input>(&action.step)) {
      std::shared_ptr<InputInjector> sink;
      {
        std::lock_guard lock(input_mutex_);
        sink = input_;
      }
      if (sink) sink->inject(in->input);
    } else if (auto* r = std::get_if<RemoteAction::Reply>(&action.step)) {
      RemoteReplyTarget target;
      {
        std::lock_guard lock(replies_mutex_);
        const auto it = replies_.find(r->device_id);
        if (it != replies_.end()) {
          // Copied before the entry is erased, so this last reply still gets out. Afterwards the
          // phone must open again to have a target, while host events go on without one.
          target = it->second.target;
          if (r->state == Code::Denied || r->state == Code::Closed) replies_.erase(it);
        }
      }
      if (target) target(fam::RemoteState{r->state, r->pause_ms});
      if (events_ && *events_) {
        (*events_)(HostEvent{events::RemoteState{r->device_id, state_text(r->state), r->pause_ms}});
      }
    } else if (auto* a = std::get_if<RemoteAction::Ask>(&action.step)) {
      if (events_ && *events_) (*events_)(HostEvent{events::RemoteAsk{a->device_id, a->phone_name}});
    } else if (auto* d = std::get_if<RemoteAction::AskDone>(&action.step)) {
      if (events_ && *events_) (*events_)(HostEvent{events::RemoteAskDone{d->device_id}});
    }
  }
}

}  // namespace velkrin::host
