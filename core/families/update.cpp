/*
 * Turns update frames into UpdateMsg values and back, and sends the request for a range. Decoding
 * branches on the frame type: UPDATE_DATA is read at fixed offsets by decode_data, the other three
 * types go through update_cbor_msg, which reads a CBOR map into the matching struct. Encoding
 * mirrors this with one visitor overload for each variant, and send_update_get hands that encoder
 * on together with the peer's capabilities. Nothing is kept between calls.
 */
#include "core/families/update.h"

namespace velkrin::families {

std::string_view word_of(UpdateCode v) { return enum_word(v, kUpdateCodeWords, "unknown"); }

cbor::Status read_value(cbor::Decoder& d, UpdateCode& out) {
  // The std::optional is the catch-all: a word outside the table gives Other instead of an error.
  return read_enum(d, out, kUpdateCodeWords, std::optional(UpdateCode::Other));
}

namespace {

// Shared path of the CBOR types: the lambda fills a T, and the T or the error is then moved into
// the family's result type.
template <typename T, typename Fill>
FamilyDecode<UpdateMsg> update_cbor_msg(const Frame& f, Fill&& fill) {
  auto r = decode_family_body<T>(f, std::forward<Fill>(fill));
  if (!r) return malformed(std::move(r.error()));
  return UpdateMsg{std::move(*r)};
}

FamilyDecode<UpdateMsg> decode_data(const Frame& f) {
  if (f.flags != 0) return malformed("update data with flags");
  const std::size_t n = f.payload.size();
  // Must come before the reads below, which take 16 bytes without a check of their own. Exactly 16
  // bytes is valid and gives empty data.
  if (n < kUpdateDataHead || n > kUpdateDataHead + kUpdateDataMax) return malformed("update data length");
  UpdateData d;
  d.req_id = get_be64(f.payload.data());
  d.offset = get_be64(f.payload.data() + 8);
  d.data.assign(f.payload.begin() + kUpdateDataHead, f.payload.end());
  return UpdateMsg{std::move(d)};
}

}  // namespace

FamilyDecode<UpdateMsg> decode_update_message(const Frame& frame) {
  switch (frame.type) {
    case UPDATE_OFFER:
      return update_cbor_msg<UpdateOffer>(frame, [](cbor::Decoder& d, UpdateOffer& m) {
        return cbor::read_map(d, {cbor::required("v", m.v), cbor::required("version", m.version),
                                  cbor::required("name", m.name), cbor::required("size", m.size),
                                  cbor::required("sha256", m.sha256), cbor::required("minisig", m.minisig)});
      });
    case UPDATE_GET:
      return update_cbor_msg<UpdateGet>(frame, [](cbor::Decoder& d, UpdateGet& m) {
        return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::required("version", m.version),
                                  cbor::required("offset", m.offset), cbor::required("len", m.len)});
      });
    case UPDATE_DATA:
      return decode_data(frame);
    case UPDATE_RESULT:
      return update_cbor_msg<UpdateResult>(frame, [](cbor::Decoder& d, UpdateResult& m) {
        return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::required("code", m.code)});
      });
    default:
      return NotMine{};
  }
}

Frame encode_update_message(const UpdateMsg& msg) {
  struct {
    Frame operator()(const UpdateOffer& m) const {
      cbor::Encoder e;
      // The count passed to map() must equal the number of keys written after it; a new field
      // needs both changed, or the body is no longer one well-formed map.
      e.map(6).key("v").uint(m.v);
      e.key("version").text(m.version);
      e.key("name").text(m.name);
      e.key("size").uint(m.size);
      e.key("sha256").bytes(m.sha256);
      e.key("minisig").text(m.minisig);
      return family_frame(UPDATE_OFFER, e);
    }
    Frame operator()(const UpdateGet& m) const {
      cbor::Encoder e;
      e.map(4).key("req_id").uint(m.req_id);
      e.key("version").text(m.version);
      e.key("offset").uint(m.offset);
      e.key("len").uint(m.len);
      return family_frame(UPDATE_GET, e);
    }
    Frame operator()(const UpdateData& m) const {
      Bytes b;
      b.reserve(kUpdateDataHead + m.data.size());
      put_be64(b, m.req_id);
      put_be64(b, m.offset);
      append(b, m.data);
      // Flags must be 0 here, as decode_data refuses any other value.
      return Frame{std::move(b), UPDATE_DATA, 0};
    }
    Frame operator()(const UpdateResult& m) const {
      cbor::Encoder e;
      e.map(2).key("req_id").uint(m.req_id);
      // Other is written "unknown", so a word that was caught by the catch-all does not come back
      // as it was received.
      e.key("code").text(word_of(m.code));
      return family_frame(UPDATE_RESULT, e);
    }
  } visitor;
  return std::visit(visitor, msg);
}

std::expected<void, ProtocolError> send_update_get(std::uint32_t peer_caps, const UpdateGet& msg,
                                                   const FrameWriter& write) {
  // The message is wrapped in UpdateMsg because the encoder passed along takes the variant.
  return send_if_peer_cap(peer_caps, CAP_UPDATE, kNoUpdateFrames, encode_update_message, UpdateMsg{msg}, write);
}

}  // namespace velkrin::families
