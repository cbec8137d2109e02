#include "core/session/extension_dispatch.h"

#include "core/session/session_handle.h"

namespace velkrin::session {

std::expected<void, wire::ProtocolError> dispatch_extension(LoopContext& ctx, const wire::Frame& frame) {
  if ((frame.type & 0xF0) != 0xA0) return {};
  auto session = ctx.session.lock();
  if (!session) return {};  // the host let go of the session: nobody to hand it to
  if (auto handler = session->sync_frame_handler.get()) (*handler)(session, frame.type, ByteView(frame.payload));
  return {};
}

}  // namespace velkrin::session
