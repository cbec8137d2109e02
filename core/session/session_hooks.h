#pragma once
// The host's registrations for a connection: the hooks the core calls and the
// inputs of the PC's capability bits. Every callable is optional (empty).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/x25519.h"
#include "core/session/extension_handlers.h"
#include "core/session/hello.h"
#include "core/session/preamble.h"
#include "core/session/progress.h"

namespace velkrin::session {

class SessionHandle;

// A pairing offer reopened after a failed pairing: the host shows the new PIN
// and publishes the new QR code. pin is a secret: never logged.
struct PairingReopened {
  std::string pin;
  std::uint64_t generation = 0;
  std::optional<std::string> reason;  // the failure's reason word
  std::uint32_t reopens = 0;          // 1 to 3
};
using PairingReopenedHook = std::function<void(const PairingReopened&)>;
// Stage 1: the phone's proof and PairRecord are in; the pairing waits for the
// trust store.
using PairingProgressHook = std::function<void(int stage)>;

// Called once per session on the connection's thread, before the reader
// thread reads the first frame, so whatever it installs into the handle sees
// every frame. just_paired is true when this connection has just paired. The
// core relies on nothing it does; it must not block for long.
using SessionBoundHook =
    std::function<void(const crypto::X25519Public& peer_static, std::string_view peer_name, SessionMode mode,
                       const std::shared_ptr<SessionHandle>& session, bool just_paired)>;

struct SessionHooks {
  // The socket's send time-out once the session runs; 30 s when absent.
  std::optional<std::chrono::milliseconds> write_timeout;
  // The first callback of the session's progress slot.
  ProgressCallback progress_hook;
  SessionBoundHook session_bound;
  // The extension families' handlers, keyed by family, copied into the
  // session's table. The host may also fill the session's slots later
  // (session_bound). The clipboard family's handler takes the admitted pulls.
  FamilyHandlerSet handlers;
  // The clipboard-pull side beside its handler: the permission check, and
  // whether the host has no clipboard source at all.
  std::function<ClipPullAllowedSignature> clip_pull_allowed;
  bool clip_unavailable = false;
  // Told of the first data of each timed Offer; fire and forget.
  std::function<FirstDataSignature> first_data_hook;
  // Which features the host offers on this connection (the PC's Hello caps).
  // A handler given above counts as offered too (effective_caps).
  CapsInputs caps;
  // Leaves out the clipboard notice at the end of a fresh pairing.
  bool skip_clip_notice = false;
  // How long a request waits for the phone's answer; 30 s when absent.
  // Only tests shorten it.
  std::optional<std::chrono::steady_clock::duration> reply_timeout;
  // Pairing hooks, called on the connection's thread with no lock held.
  PairingReopenedHook pairing_reopened;
  PairingProgressHook pairing_progress;
  // Starts the session's reader, which runs until the session ends; a thread
  // of its own when empty. The reader waits for session_bound, so it must not
  // run before this returns. A fuzz target runs it on its own thread once
  // accept_session has returned, so that no input pays for a thread.
  std::function<void(std::function<void()> reader)> start_reader;
};

// The capability inputs of the PC's Hello: the hooks' own flags, plus every
// feature whose handler the hooks carry.
CapsInputs effective_caps(const SessionHooks& hooks);

}  // namespace velkrin::session
