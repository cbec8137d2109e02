/*
 * Converts the four pairing frame bodies between CBOR maps and their structs. Each decoder gives
 * decode_cbor_body a lambda that lists the keys and the fields they fill; PairRecord alone has
 * further limits, checked on the decoded struct. The three encoders with a single 32-byte value
 * share one helper, since they differ only in frame type and key, while encode_pair_record writes
 * its map key by key. Nothing is kept between calls.
 */
#include "core/wire/pairing_messages.h"

#include "core/wire/cbor_body.h"

namespace velkrin::wire {

namespace {

Frame one_key_frame(FrameType type, std::string_view key, const Bytes32& value) {
  return cbor_frame(type, cbor::Encoder().map(1).key(key).bytes(value).take());
}

}  // namespace

std::expected<PairPake, ProtocolError> decode_pair_pake_body(ByteView payload) {
  return decode_cbor_body<PairPake>(payload, [](cbor::Decoder& d, PairPake& m) {
    return cbor::read_map(d, {cbor::required("y", m.y)});
  });
}

std::expected<PairConfirm, ProtocolError> decode_pair_confirm_body(ByteView payload) {
  return decode_cbor_body<PairConfirm>(payload, [](cbor::Decoder& d, PairConfirm& m) {
    return cbor::read_map(d, {cbor::required("mac", m.mac)});
  });
}

std::expected<PairQrProof, ProtocolError> decode_pair_qr_proof_body(ByteView payload) {
  return decode_cbor_body<PairQrProof>(payload, [](cbor::Decoder& d, PairQrProof& m) {
    return cbor::read_map(d, {cbor::required("mac", m.mac)});
  });
}

std::expected<PairRecord, ProtocolError> decode_pair_record_body(ByteView payload) {
  auto r = decode_cbor_body<PairRecord>(payload, [](cbor::Decoder& d, PairRecord& m) {
    return cbor::read_map(d, {cbor::required("name", m.name), cbor::required("role", m.role),
                              cbor::optional("http_spki_sha256", m.http_spki_sha256),
                              cbor::optional("http_port", m.http_port), cbor::defaulted("caps", m.caps)});
  });
  // A parse failure goes back first, as there are no fields to check. The name is checked before
  // the pin, so a 64-byte name with a 16-byte pin gives FrameTooLarge.
  if (!r) return r;
  if (r->name.size() > kPeerNameMax) return std::unexpected(error_new(ErrorCode::FrameTooLarge, "device name too large"));
  if (r->http_spki_sha256 && r->http_spki_sha256->size() != 32)
    return std::unexpected(error_new(ErrorCode::MalformedFrame, "pin must be 32 bytes"));
  return r;
}

Frame encode_pair_pake(const Bytes32& y) { return one_key_frame(FrameType::PairPake, "y", y); }
Frame encode_pair_confirm(const Bytes32& mac) { return one_key_frame(FrameType::PairConfirm, "mac", mac); }
Frame encode_pair_qr_proof(const Bytes32& mac) { return one_key_frame(FrameType::PairQrProof, "mac", mac); }

Frame encode_pair_record(const PairRecord& r) {
  cbor::Encoder enc;
  // The count must equal the pairs written below: name, role, http_port and caps make 4, the pin a
  // fifth. An absent port is still written, as null, so it never changes the count.
  enc.map(r.http_spki_sha256 ? 5 : 4);
  enc.key("name").text(r.name);
  enc.key("role").uint(r.role);
  if (r.http_spki_sha256) enc.key("http_spki_sha256").bytes(*r.http_spki_sha256);
  enc.key("http_port");
  if (r.http_port)
    enc.uint(*r.http_port);
  else
    enc.null();
  enc.key("caps").uint(r.caps);
  return cbor_frame(FrameType::PairRecord, enc.take());
}

}  // namespace velkrin::wire
