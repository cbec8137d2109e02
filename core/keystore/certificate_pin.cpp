/*
 * Finds the public key element inside a DER certificate and hashes it. read_der_element splits one
 * element off the front of a view; spki_from_cert_der calls it repeatedly, taking content to go a
 * level down and rest to step to the next sibling. The walk copies nothing, so its views hold only
 * while the caller's buffer lives.
 */
#include "core/keystore/certificate_pin.h"

#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"

namespace velkrin::keystore {

std::optional<DerElement> read_der_element(ByteView input) {
  if (input.size() < 2) return std::nullopt;
  const std::uint8_t tag = input[0];
  const std::uint8_t first = input[1];
  std::size_t pos = 2;
  std::uint64_t length = first;
  if (first >= 0x80) {
    // The low seven bits count the length bytes that follow: 0x82 0x01 0x00 gives n = 2 and a
    // length of 256.
    const std::size_t n = first & 0x7F;
    if (n == 0 || n > 4) return std::nullopt;  // indefinite form, or a length no certificate needs
    if (input.size() - pos < n) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | input[pos + i];
    pos += n;
  }
  // Comparing with what is left, instead of adding length to pos, cannot wrap, and the narrowing
  // below happens only once the value fits.
  if (length > input.size() - pos) return std::nullopt;
  const auto len = static_cast<std::size_t>(length);
  return DerElement{tag, input.subspan(pos, len), input.subspan(pos + len)};
}

std::expected<SpkiPin, wire::ProtocolError> spki_from_cert_der(ByteView cert_der) {
  const auto malformed = [] { return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "certificate DER")); };
  auto expect = [](ByteView in, std::uint8_t tag) -> std::optional<DerElement> {
    auto e = read_der_element(in);
    if (!e || e->tag != tag) return std::nullopt;
    return e;
  };

  auto cert = expect(cert_der, 0x30);
  if (!cert) return malformed();
  auto tbs = expect(cert->content, 0x30);
  if (!tbs) return malformed();
  auto first = read_der_element(tbs->content);
  if (!first) return malformed();
  // Without a version the cursor goes back to the start, so the element just read is read again as
  // the serial.
  ByteView cursor = first->tag == 0xA0 ? first->rest : tbs->content;  // version 1 certificates have no [0]
  for (std::uint8_t tag : {std::uint8_t{0x02}, std::uint8_t{0x30}, std::uint8_t{0x30}, std::uint8_t{0x30},
                           std::uint8_t{0x30}}) {  // serial, signature, issuer, validity, subject
    auto e = expect(cursor, tag);
    if (!e) return malformed();
    cursor = e->rest;
  }
  auto spki = expect(cursor, 0x30);
  if (!spki) return malformed();
  // Taking rest away from cursor keeps the tag and length bytes in the hash; spki->content would
  // leave them out.
  const ByteView whole = cursor.first(cursor.size() - spki->rest.size());
  return crypto::sha256(whole);
}

std::string spki_pin_hex(const SpkiPin& pin) { return encoding::hex_encode(pin); }

std::string spki_pin_base64(const SpkiPin& pin) { return encoding::base64_encode(pin); }

}  // namespace velkrin::keystore
