/*
 * Binds the family senders to a live session. Each session overload wraps the session in a
 * FrameWriter and passes it on with the record. The browse reply is encoded here and looks at no
 * capability bits; the other families also get session.peer_caps, and their result goes back
 * unchanged.
 */
#include "core/features/senders.h"

#include "core/session/send_path.h"

namespace velkrin::features {

families::FrameWriter session_frame_writer(session::SessionHandle& session) {
  // session.writer is dereferenced inside the lambda, so it has to be valid at each send, not just
  // when the FrameWriter is made.
  return [&session](const wire::Frame& frame) { return session::send_frame(*session.writer, frame); };
}

SendResult send_browse_reply(const families::BrowseMessage& msg, const families::FrameWriter& write) {
  return write(families::encode_browse_reply(msg));
}

SendResult send_browse_reply(session::SessionHandle& session, const families::BrowseMessage& msg) {
  return send_browse_reply(msg, session_frame_writer(session));
}

SendResult send_open_message(session::SessionHandle& session, const families::OpenMsg& msg) {
  return families::send_open_message(session.peer_caps, msg, session_frame_writer(session));
}

SendResult send_edit_message(session::SessionHandle& session, const families::EditMsg& msg) {
  return families::send_edit_message(session.peer_caps, msg, session_frame_writer(session));
}

SendResult send_print_message(session::SessionHandle& session, const families::PrintMsg& msg) {
  return families::send_print_message(session.peer_caps, msg, session_frame_writer(session));
}

SendResult send_capture_message(session::SessionHandle& session, const families::CaptureMsg& msg) {
  return families::send_capture_message(session.peer_caps, msg, session_frame_writer(session));
}

SendResult send_update_get(session::SessionHandle& session, const families::UpdateGet& msg) {
  return families::send_update_get(session.peer_caps, msg, session_frame_writer(session));
}

}  // namespace velkrin::features
