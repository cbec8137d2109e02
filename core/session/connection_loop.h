#pragma once
// The body of a session's reader thread: reads every frame the phone sends,
// decodes it and acts on it, one at a time in arrival order, until the
// session ends. What the host must see leaves as an item on the event channel
// or as a call of a handler registered in the session handle.
#include <expected>
#include <string>

#include "core/session/loop_context.h"
#include "core/wire/protocol_error.h"
#include "core/wire/record.h"

namespace velkrin::session {

// Gives nothing when the phone ended the session (Close, or the connection
// closed), else the error that ended it. Reader thread only; it alone uses
// reader. An undecodable core frame is answered with an Error frame first.
std::expected<void, wire::ProtocolError> run_connection_loop(LoopContext& ctx, wire::RecordReader& reader);

// The display text of an error: what the loop's Error frame carries and what
// a session that ended with it gives as its close reason.
std::string fmt_session_error(const wire::ProtocolError& e);

// The close reason of a session that the phone ended.
inline constexpr std::string_view kClosedByPeer = "closed by peer";

}  // namespace velkrin::session
