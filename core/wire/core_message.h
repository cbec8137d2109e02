#pragma once
// A decoded core frame: one of the core message kinds, or Extension for a frame
// of 0x80-0xFF, which the caller keeps and hands to the family dispatch.
#include <cstdint>
#include <expected>
#include <variant>

#include "core/wire/control_messages.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::wire {

struct Extension {
  std::uint8_t type = 0;
  bool operator==(const Extension&) const = default;
};

using CoreMessage = std::variant<Ping, Pong, Close, ErrorMsg, Revoke, Extension>;

// Decodes a frame that read_frame produced. The frame stays with the caller.
// Failures: 104 "unknown frame" (a type below 0x80 outside the core set),
// 101 "missing CBOR flag", 101 "cbor: ...", and each message's own checks.
std::expected<CoreMessage, ProtocolError> decode_core_message(const Frame& frame);

}  // namespace velkrin::wire
