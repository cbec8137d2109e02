#pragma once
// The control messages: Ping and Pong {n}, Close (no body), Error (ErrorMsg)
// and Revoke {reason}.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::wire {

struct Ping {
  std::uint64_t n = 0;
  bool operator==(const Ping&) const = default;
};
// A Pong carries the same body as the Ping it answers.
struct Pong {
  std::uint64_t n = 0;
  bool operator==(const Pong&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct Revoke {
  std::string reason;
  bool operator==(const Revoke&) const = default;
};

// The reason the PC gives when the user unpairs a phone.
inline constexpr std::string_view kRevokeUnpaired = "unpaired";

// Body decoders (flags are checked by the caller). Failures: 101 "cbor: ...".
std::expected<Ping, ProtocolError> decode_ping_body(ByteView payload);
std::expected<ErrorMsg, ProtocolError> decode_error_body(ByteView payload);
std::expected<Revoke, ProtocolError> decode_revoke_body(ByteView payload);

// A Ping frame: type 0x01, flags 0x01, body {"n": n} (A1 61 6E and the integer).
Frame encode_ping(std::uint64_t n);
// The answer to Ping n: encode_ping with the type changed to 0x02.
Frame encode_pong(std::uint64_t n);
// Type 0x03, flags 0x00, empty payload.
Frame encode_close();
// Type 0x0F, flags 0x01: {"code", "msg", "reason" when present, "reopens" when
// present}, the entry count matching.
Frame encode_error_msg(const ErrorMsg& e);
// Type 0x14, flags 0x01: {"reason": reason}.
Frame encode_revoke(std::string_view reason);

// expect_cbor_frame for Ping: 103 "expected Ping, got 0x..", 101 "missing CBOR
// flag", 101 "cbor: ...".
std::expected<Ping, ProtocolError> expect_ping(const Frame& frame);

}  // namespace velkrin::wire
