/*
 * Builds and reads what the two sides announce about themselves. local_caps folds the host's
 * handlers and masks into one bit set. encode_hello and decode_hello turn a Hello into CBOR and
 * back, while the PeerConfig functions copy field by field to and from a wire PairRecord. Nothing
 * here keeps state between calls.
 */
#include "core/session/hello.h"

#include "core/cbor/cbor.h"

namespace velkrin::session {

std::uint32_t local_caps(const CapsInputs& in, std::uint8_t role) {
  const bool pc_role_ok = role == 2 || role == 4;
  // Photo backup (0x0080) and remote control (0x1000) have no flag of their own and can be set
  // only through this mask. Bits outside it are dropped, so extra_caps cannot turn on kOpenOnPc
  // for role 1.
  std::uint32_t c = in.extra_caps & caps::kExtraMask;
  if (pc_role_ok && in.caps_bit0) c |= caps::kClipPull;
  if (in.batch_capable) c |= caps::kBatch;
  if (in.inline_clip_capable) c |= caps::kInlineClip;
  if (in.edit_handler) c |= caps::kEdit;
  if (pc_role_ok && in.browse_handler) c |= caps::kBrowse;
  if (in.capture_handler) c |= caps::kCapture;
  if (in.print_handler) c |= caps::kPrint;
  if (pc_role_ok && in.open_handler) c |= caps::kOpenOnPc;
  if (in.stream_handler) c |= in.stream_caps & caps::kStreamMask;
  return c;
}

Bytes encode_hello(const Hello& h) {
  return cbor::Encoder()
      .map(4)
      .key("name").text(h.name)
      .key("role").uint(h.role)
      .key("minor").uint(h.minor)
      .key("caps").uint(h.caps)
      .take();
}

std::expected<Hello, ProtocolError> decode_hello(ByteView payload) {
  Hello h;
  cbor::Decoder d(payload);
  auto st = cbor::read_map(d, {cbor::required("name", h.name), cbor::required("role", h.role),
                               cbor::required("minor", h.minor), cbor::defaulted("caps", h.caps)});
  if (!st) return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "hello: " + st.error().what));
  // The limit counts bytes, not characters: 21 characters of three bytes each make 63 and pass, 22
  // make 66 and fail.
  if (h.name.size() > wire::kPeerNameMax)
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "hello name too long"));
  return h;
}

PeerConfig pairing_peer_config(std::string name, std::uint8_t role, std::optional<Bytes> http_spki_sha256,
                               std::optional<std::uint16_t> http_port) {
  // Members are filled by position, so this order must follow the declaration of PeerConfig.
  return PeerConfig{std::move(name), role, std::move(http_spki_sha256), http_port, kPeerConfigCaps};
}

std::expected<void, ProtocolError> check_peer_config(std::uint8_t role, const std::optional<std::uint16_t>& http_port,
                                                     const std::optional<Bytes>& http_spki_sha256) {
  if (role == 2 && http_port && !http_spki_sha256)
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame,
                                           "PeerConfig: role 2 with http_port must set http_spki_sha256"));
  return {};
}

wire::Frame encode_peer_config(const PeerConfig& c) {
  return wire::encode_pair_record(wire::PairRecord{c.name, c.role, c.http_spki_sha256, c.http_port, c.caps});
}

PeerConfig peer_config_from(const wire::PairRecord& r) {
  return PeerConfig{r.name, r.role, r.http_spki_sha256, r.http_port, r.caps};
}

}  // namespace velkrin::session
