#include "core/session/pairing_exchange.h"

#include "core/wire/control_messages.h"
#include "core/wire/frame.h"

namespace velkrin::session {

std::expected<PairingResult, wire::ProtocolError> run_pairing_exchange(PairingContext& ctx) {
  constexpr std::string_view kNotAvailable = "pairing not available";
  (void)wire::send_frame(
      ctx.writer, wire::encode_error_msg(wire::error_with_message(wire::ErrorCode::PairingFailed, kNotAvailable)));
  return std::unexpected(wire::error_new(wire::ErrorCode::PairingFailed, kNotAvailable));
}

}  // namespace velkrin::session
