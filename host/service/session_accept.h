#pragma once
// The host's accept handler: what happens once the core has answered a new
// connection. A new session becomes known to the host (live-session entry,
// replacing and closing an older session of the same phone), is reported as
// connected or paired, gets its link probe, link record and receive worker.
// A failed connection becomes one session_error, and keeps the pairing
// window usable: a wrong PIN renews it with a fresh code.
//
// Runs on the connection's own thread, once per connection. Host locks are
// taken one at a time and never held while a session is closed, the PC is
// announced, a window is opened or an event is raised.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/session/session_handle.h"
#include "core/wire/protocol_error.h"
#include "host/service/host.h"

namespace velkrin::host {

using AcceptOutcome = std::expected<session::AcceptedSession, wire::ProtocolError>;

// "PairQr", "PairPin", "ReconnectIk", "ReconnectXx".
std::string_view session_mode_name(session::SessionMode mode);

// The session_error event of a failed connection: the error's text, its
// code (crypto 200, i/o 307, closed 500), its reason word (for i/o the
// storage's: no_space, permission_denied or io_error), the PIN to show, and
// for a phone's "peer_store_failed" the count after "[reopens=". Pure.
events::SessionError session_error_event(const wire::ProtocolError& error, std::optional<std::string> pin);

// What a failure's log lines are gated by: its code, its reason word, and
// whether the phone reported it; never its text, which may carry values the
// peer chose. Pure.
std::string session_failure_kind(const wire::ProtocolError& error);

// The handler itself; does nothing but let the outcome go once the host is
// gone. `address` is where the connection came from ("" when unknown).
void on_session_loop(const std::weak_ptr<Host>& host, AcceptOutcome outcome, const std::string& address = {});

}  // namespace velkrin::host
