#pragma once
// A decoded core frame: one of the 21 core message kinds, or Extension for a
// frame of 0x80-0xFF, which the caller keeps and hands to the family dispatch.
#include <cstdint>
#include <expected>
#include <variant>

#include "core/wire/clipboard_messages.h"
#include "core/wire/control_messages.h"
#include "core/wire/frame.h"
#include "core/wire/pairing_messages.h"
#include "core/wire/protocol_error.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::wire {

struct Extension {
  std::uint8_t type = 0;
  bool operator==(const Extension&) const = default;
};

// In the order of the frame types.
using CoreMessage = std::variant<Ping, Pong, Close, ErrorMsg, PairPake, PairConfirm, PairQrProof, PairRecord, Revoke,
                                 Offer, Accept, Reject, Data, ChunkHash, FileEnd, FileDone, Cancel, Clipboard,
                                 ClipboardAck, Text, TextAck, Extension>;

// Decodes a frame that read_frame produced; a pure function of the frame,
// which stays with the caller. Ping needs the CBOR flag, Pong and Close are
// read whatever their flags, Data is raw, every other core type needs the flag
// (101 "missing CBOR flag", before any body byte is read). Failures: 104
// "unknown frame" (a type below 0x80 outside the core set), 101 "cbor: ...",
// and each message's own checks.
std::expected<CoreMessage, ProtocolError> decode_core_message(const Frame& frame);

}  // namespace velkrin::wire
