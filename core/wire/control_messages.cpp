/*
 * Converts control messages between structs and frames. Each decoder hands decode_cbor_body a
 * lambda that ties map keys to the fields they fill, and each encoder writes a CBOR map in a fixed
 * key order and wraps it with cbor_frame. Close is the exception, having no body and no CBOR flag.
 */
#include "core/wire/control_messages.h"

#include "core/wire/cbor_body.h"

namespace velkrin::wire {

std::expected<Ping, ProtocolError> decode_ping_body(ByteView payload) {
  return decode_cbor_body<Ping>(payload, [](cbor::Decoder& d, Ping& p) {
    return cbor::read_map(d, {cbor::required("n", p.n)});
  });
}

std::expected<ErrorMsg, ProtocolError> decode_error_body(ByteView payload) {
  return decode_cbor_body<ErrorMsg>(payload, [](cbor::Decoder& d, ErrorMsg& e) {
    return cbor::read_map(d, {cbor::required("code", e.code), cbor::required("msg", e.msg),
                              cbor::optional("reason", e.reason), cbor::optional("reopens", e.reopens)});
  });
}

std::expected<Revoke, ProtocolError> decode_revoke_body(ByteView payload) {
  return decode_cbor_body<Revoke>(payload, [](cbor::Decoder& d, Revoke& r) {
    return cbor::read_map(d, {cbor::required("reason", r.reason)});
  });
}

Frame encode_ping(std::uint64_t n) {
  return cbor_frame(FrameType::Ping, cbor::Encoder().map(1).key("n").uint(n).take());
}

Frame encode_pong(std::uint64_t n) {
  // Ping and Pong bodies are identical, so only the type byte is replaced; the flag and payload
  // stay as encode_ping set them.
  Frame f = encode_ping(n);
  f.type = frame_type_byte(FrameType::Pong);
  return f;
}

Frame encode_close() { return Frame{{}, frame_type_byte(FrameType::Close), 0}; }

Frame encode_error_msg(const ErrorMsg& e) {
  cbor::Encoder enc;
  // The map head is written before its entries and must state their exact number, or the body is
  // malformed. With a reason but no reopens it is 2 + 1 + 0 = 3. A new optional key needs a term
  // here as well as its own line below.
  enc.map(2 + (e.reason ? 1 : 0) + (e.reopens ? 1 : 0));
  enc.key("code").uint(static_cast<std::uint16_t>(e.code));
  enc.key("msg").text(e.msg);
  if (e.reason) enc.key("reason").text(*e.reason);
  if (e.reopens) enc.key("reopens").uint(*e.reopens);
  return cbor_frame(FrameType::Error, enc.take());
}

Frame encode_revoke(std::string_view reason) {
  return cbor_frame(FrameType::Revoke, cbor::Encoder().map(1).key("reason").text(reason).take());
}

std::expected<Ping, ProtocolError> expect_ping(const Frame& frame) {
  return expect_cbor_frame(frame, FrameType::Ping, decode_ping_body);
}

}  // namespace velkrin::wire
