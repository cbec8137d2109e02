#include "core/wire/core_message.h"

namespace velkrin::wire {

namespace {

template <typename T, typename Decode>
std::expected<CoreMessage, ProtocolError> cbor_kind(const Frame& f, Decode&& decode) {
  // The flag is checked before any byte of the body is read.
  if ((f.flags & kFlagCbor) == 0) return std::unexpected(error_new(ErrorCode::MalformedFrame, "missing CBOR flag"));
  auto r = decode(ByteView(f.payload));
  if (!r) return std::unexpected(r.error());
  return CoreMessage(T{std::move(*r)});
}

}  // namespace

std::expected<CoreMessage, ProtocolError> decode_core_message(const Frame& frame) {
  if (frame.type >= kExtensionFirst) return CoreMessage(Extension{frame.type});
  switch (static_cast<FrameType>(frame.type)) {
    case FrameType::Ping: {
      auto p = expect_ping(frame);
      if (!p) return std::unexpected(p.error());
      return CoreMessage(*p);
    }
    case FrameType::Pong: {
      // The flags of a Pong are not examined.
      auto p = decode_ping_body(frame.payload);
      if (!p) return std::unexpected(p.error());
      return CoreMessage(Pong{p->n});
    }
    case FrameType::Close:
      return CoreMessage(Close{});
    case FrameType::Error:
      return cbor_kind<ErrorMsg>(frame, decode_error_body);
    case FrameType::Revoke:
      return cbor_kind<Revoke>(frame, decode_revoke_body);
    default:
      break;
  }
  return std::unexpected(error_new(ErrorCode::UnknownMessageType, "unknown frame"));
}

}  // namespace velkrin::wire
