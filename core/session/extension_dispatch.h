#pragma once
// Extension frames (0x80-0xFF) on a running session: the connection loop hands
// each one here, on the reader thread, in arrival order.
//
// dispatch_extension is the joint where the feature families plug in. Today
// it passes sync frames (0xA0-0xAF) undecoded to the session's
// sync_frame_handler and ignores every other type; an extension frame never
// ends the session unless a reply it sends cannot be written.
#include <expected>

#include "core/session/loop_context.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::session {

// An error ends the session: only a failed send of the dispatch's own reply.
std::expected<void, wire::ProtocolError> dispatch_extension(LoopContext& ctx, const wire::Frame& frame);

}  // namespace velkrin::session
