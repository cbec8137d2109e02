#pragma once
// Glue between frames and the CBOR codec: decoding a frame's map body into a
// record with the shared failure form, and building CBOR-flagged frames.
#include <expected>
#include <utility>

#include "core/bytes.h"
#include "core/cbor/cbor.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::wire {

// Decodes payload with a fresh decoder from its first byte: fill(decoder,
// record) reads the body (usually one cbor::read_map). Bytes after the body are
// ignored. A failure is 101 "cbor: " and the decoder's description.
template <typename T, typename Fill>
std::expected<T, ProtocolError> decode_cbor_body(ByteView payload, Fill&& fill) {
  T out{};
  cbor::Decoder d(payload);
  if (cbor::Status st = fill(d, out); !st) return std::unexpected(cbor_failure(st.error()));
  return out;
}

// A frame with the CBOR flag.
inline Frame cbor_frame(FrameType type, Bytes payload) {
  return Frame{std::move(payload), frame_type_byte(type), kFlagCbor};
}
inline Frame cbor_frame(std::uint8_t type, Bytes payload) { return Frame{std::move(payload), type, kFlagCbor}; }

}  // namespace velkrin::wire
