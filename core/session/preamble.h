#pragma once
// The 8 bytes that open every connection to the session port, and the PC's
// 8-byte answers.
//
//   0..2  "VKX"   3 version (0)   4 minor   5 mode   6..7 reserved, u16 BE (0)
//
// Acceptance: "VKX", 0, 1 (our minor), the phone's mode, 0, 0 -- sent once,
// right before the first handshake message. Rejection: "VKX", 0, 1, 0xFF and
// the refusing error code as u16 BE -- the only thing sent on a refused
// connection. A wrong signature gets no answer at all.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "core/bytes.h"
#include "core/identity/clock.h"
#include "core/pairing/pairing_window.h"
#include "core/wire/protocol_error.h"

namespace velkrin::session {

inline constexpr std::size_t kPreambleSize = 8;
inline constexpr std::array<std::uint8_t, 3> kPreambleMagic = {'V', 'K', 'X'};
inline constexpr std::uint8_t kProtocolVersion = 0;
inline constexpr std::uint8_t kOurMinorVersion = 1;
inline constexpr std::uint8_t kRejectionMode = 0xFF;

using PreambleBytes = std::array<std::uint8_t, kPreambleSize>;

enum class SessionMode : std::uint8_t {
  qr_pairing = 1,    // Noise_XX, QR proof, pairing record
  pin_pairing = 2,   // Noise_XX, CPace, pairing record
  reconnect_ik = 3,  // Noise_IK of a trusted phone
  reconnect_xx = 4,  // Noise_XX of a trusted phone, no pairing
  media_stream = 5,  // diverted by the listener; never a session
};

// An accepted preamble. Its bytes, exactly as received, go into the Noise
// prologue.
struct Preamble {
  PreambleBytes bytes{};
  std::uint8_t minor() const { return bytes[4]; }
  SessionMode mode() const { return static_cast<SessionMode>(bytes[5]); }
};

PreambleBytes acceptance_reply(SessionMode mode);
PreambleBytes rejection_reply(wire::ErrorCode code);

// Replaces whatever output is pending on the connection by the rejection
// reply carrying code, and gives error_new(code, "rejected"). The caller
// writes the pending bytes (ignoring a failure) and closes the socket.
wire::ProtocolError reject_preamble(Bytes& pending_output, wire::ErrorCode code);

// Collects the preamble as it arrives, in pieces of any size.
class PreambleReader {
 public:
  // Takes at most the bytes still missing; gives how many it took.
  std::size_t feed(ByteView data);
  bool complete() const { return filled_ == kPreambleSize; }
  std::size_t missing() const { return kPreambleSize - filled_; }
  // Only meaningful once complete.
  const PreambleBytes& bytes() const { return bytes_; }

 private:
  PreambleBytes bytes_{};
  std::size_t filled_ = 0;
};

// Checks a received preamble in order: signature (101 "bad preamble magic",
// no reply), version and mode 1-4 (100), reserved bytes (101), then for the
// pairing modes the pairing slot under its lock: empty, or in PIN mode a
// window open for more than its duration, gives 205. Refusals after the
// signature put the rejection reply into pending_output. Nothing of the
// slot changes. The connection's own thread; the slot lock is held only while
// the slot is looked at.
std::expected<Preamble, wire::ProtocolError> check_preamble(
    const PreambleBytes& bytes, pairing::PairingSlot& slot, Bytes& pending_output,
    const identity::MonotonicClock& clock = identity::steady_clock());

// What the listener does with the bytes it could peek so far.
enum class PeekVerdict {
  media_stream,  // eight bytes with the signature and mode 5
  wait,          // fewer than six bytes, or six or seven that may still be mode 5
  session,       // anything else: hand the connection to the session handshake
};
PeekVerdict classify_peek(ByteView peeked);

}  // namespace velkrin::session
