#pragma once
// Extension frames (0x80-0xFF) on a running session: the connection loop hands
// each one here, on the reader thread, in arrival order.
//
// Each frame is sorted to its family (media stream, remote, edit, sync,
// browse, open, update, capture, print, then photo backup and clipboard pull
// for the rest), decoded, admitted, and handed to the family's handler slot in
// the session handle. The families' answer types (clipboard data and refusal,
// browse replies, stream grants and refusals) go to the pending-reply table
// under ClipRequest, BrowseRequest or StreamRequest and their req_id; a stream
// open that finds no stream handler is refused "unavailable".
// Frames that do not decode, and types of no family, are
// dropped without an answer. Before any handler runs the trust store is asked
// again (under its lock): a phone whose record was revoked or removed while
// its session stays open reaches no handler.
#include <expected>

#include "core/session/loop_context.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::session {

// An error ends the session: only a failed send of the dispatch's own reply.
std::expected<void, wire::ProtocolError> dispatch_extension(LoopContext& ctx, const wire::Frame& frame);

}  // namespace velkrin::session
