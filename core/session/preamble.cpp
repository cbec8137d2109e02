/*
 * Collects, judges and answers the opening bytes of a connection. PreambleReader gathers the fixed
 * eight bytes, then check_preamble either returns them unchanged or fails, in most cases leaving a
 * rejection in the pending output for the caller to send. classify_peek stands apart: it only
 * looks at bytes not yet consumed, to choose where the connection goes.
 */
#include "core/session/preamble.h"

#include <algorithm>

namespace velkrin::session {

namespace {

bool has_magic(ByteView b) {
  return b.size() >= 3 && std::equal(kPreambleMagic.begin(), kPreambleMagic.end(), b.begin());
}

// The trailer is split high byte first: code 205 becomes 0x00, 0xCD.
PreambleBytes reply(std::uint8_t mode, std::uint16_t trailer) {
  return {kPreambleMagic[0],
          kPreambleMagic[1],
          kPreambleMagic[2],
          kProtocolVersion,
          kOurMinorVersion,
          mode,
          static_cast<std::uint8_t>(trailer >> 8),
          static_cast<std::uint8_t>(trailer)};
}

}  // namespace

PreambleBytes acceptance_reply(SessionMode mode) { return reply(static_cast<std::uint8_t>(mode), 0); }

PreambleBytes rejection_reply(wire::ErrorCode code) { return reply(kRejectionMode, static_cast<std::uint16_t>(code)); }

wire::ProtocolError reject_preamble(Bytes& pending_output, wire::ErrorCode code) {
  const auto r = rejection_reply(code);
  pending_output.assign(r.begin(), r.end());
  return wire::error_new(code, "rejected");
}

std::size_t PreambleReader::feed(ByteView data) {
  // Surplus bytes stay with the caller: with 5 bytes held, a piece of 12 gives up 3. Once
  // complete, it takes 0.
  const std::size_t take = std::min(data.size(), missing());
  std::copy_n(data.begin(), take, bytes_.begin() + static_cast<std::ptrdiff_t>(filled_));
  filled_ += take;
  return take;
}

std::expected<Preamble, wire::ProtocolError> check_preamble(const PreambleBytes& bytes, pairing::PairingSlot& slot,
                                                            Bytes& pending_output,
                                                            const identity::MonotonicClock& clock) {
  if (!has_magic(bytes)) {
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "bad preamble magic"));
  }
  const std::uint8_t version = bytes[3];
  const std::uint8_t mode = bytes[5];
  // Mode 5 is refused here too. The minor version is not compared, so a differing one passes.
  if (version != kProtocolVersion || mode < 1 || mode > 4) {
    return std::unexpected(reject_preamble(pending_output, wire::ErrorCode::VersionUnsupported));
  }
  if (bytes[6] != 0 || bytes[7] != 0) {
    return std::unexpected(reject_preamble(pending_output, wire::ErrorCode::MalformedFrame));
  }
  const auto m = static_cast<SessionMode>(mode);
  if (m == SessionMode::qr_pairing || m == SessionMode::pin_pairing) {
    bool open = false;
    {
      auto guard = slot.lock();
      // QR mode does not look at the window's age here: the QR secret's own
      // age decides after the handshake.
      open = guard->has_value() && !(m == SessionMode::pin_pairing && (*guard)->expired(clock.now()));
    }
    if (!open) return std::unexpected(reject_preamble(pending_output, wire::ErrorCode::PairingExpired));
  }
  return Preamble{bytes};
}

PeekVerdict classify_peek(ByteView peeked) {
  // The mode sits at index 5, so six bytes are the fewest that can decide. Mode 3 is then a
  // session at once, while mode 5 waits for all eight.
  if (peeked.size() < 6) return PeekVerdict::wait;
  if (!has_magic(peeked) || peeked[5] != static_cast<std::uint8_t>(SessionMode::media_stream)) {
    return PeekVerdict::session;
  }
  return peeked.size() >= kPreambleSize ? PeekVerdict::media_stream : PeekVerdict::wait;
}

}  // namespace velkrin::session
