#pragma once
// The senders of the feature families on a live session: each tests the
// phone's capability bit where the family needs one, encodes the record and
// writes it as one frame with the session's send_frame. A failed send is
// returned as it is; none of them retries or closes the session.
#include <cstdint>
#include <expected>

#include "core/families/browse.h"
#include "core/families/capture.h"
#include "core/families/edit.h"
#include "core/families/family.h"
#include "core/families/open.h"
#include "core/families/print.h"
#include "core/families/update.h"
#include "core/session/session_handle.h"

namespace velkrin::features {

using wire::ProtocolError;
using SendResult = std::expected<void, ProtocolError>;

// The names the feature code uses for the records of the edit and open
// families.
using EditOffer = families::EditOpen;
using EditVersion = families::EditUpdate;
using EditAck = families::EditResult;
using OpenRequestMsg = families::OpenRequest;
using OpenCode = families::OpenResultCode;

// A FrameWriter that sends on session with send_frame. The session must
// outlive the writer.
families::FrameWriter session_frame_writer(session::SessionHandle& session);

// A browse answer; no capability test (the request came through the browse
// dispatch, which tested it). The frame type follows the record.
SendResult send_browse_reply(const families::BrowseMessage& msg, const families::FrameWriter& write);
SendResult send_browse_reply(session::SessionHandle& session, const families::BrowseMessage& msg);

// An OpenResult always; an OpenRequest only with CAP_OPEN, else 100 "peer does
// not support Open on PC; nothing sent".
SendResult send_open_message(session::SessionHandle& session, const families::OpenMsg& msg);
// CAP_EDIT, else 100 "peer does not support edit frames; nothing sent".
SendResult send_edit_message(session::SessionHandle& session, const families::EditMsg& msg);
// CAP_PRINT, else 100 "peer does not support print frames; nothing sent".
SendResult send_print_message(session::SessionHandle& session, const families::PrintMsg& msg);
// CAP_CAPTURE, else 100 "peer does not support capture frames; nothing sent".
SendResult send_capture_message(session::SessionHandle& session, const families::CaptureMsg& msg);
// The update download's range request: CAP_UPDATE, else 100 "peer does not
// take updates; nothing sent".
SendResult send_update_get(session::SessionHandle& session, const families::UpdateGet& msg);

}  // namespace velkrin::features
