#pragma once
// The pin by which phones recognise the PC's HTTPS server: the SHA-256 of the
// certificate's SubjectPublicKeyInfo element (tag, length and content). It
// depends only on the key pair, so a certificate re-made for the same key
// keeps its pin.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/wire/protocol_error.h"

namespace velkrin::keystore {

using SpkiPin = std::array<std::uint8_t, 32>;

// One DER element with a one-byte tag. content and rest point into the input.
struct DerElement {
  std::uint8_t tag = 0;
  ByteView content;
  ByteView rest;  // the bytes after the element
};

// Reads the first element. nullopt when fewer than two bytes are there, when
// the length is in the indefinite form or takes more than four length bytes,
// or when the content runs past the input. Non-minimal lengths are accepted.
std::optional<DerElement> read_der_element(ByteView input);

// Walks Certificate, TBSCertificate, the optional [0] version, serialNumber,
// signature, issuer, validity and subject, and hashes the
// subjectPublicKeyInfo element that follows. Signatures and everything after
// the key info are not looked at; bytes after the certificate are ignored.
// Anything else: 101 "certificate DER".
std::expected<SpkiPin, wire::ProtocolError> spki_from_cert_der(ByteView cert_der);

// The pin as 64 lower-case hexadecimal digits (ServerInfo's spki_sha256).
std::string spki_pin_hex(const SpkiPin& pin);
// The pin in standard Base64 with padding (44 characters), the form HTTP
// public-key pinning tools print.
std::string spki_pin_base64(const SpkiPin& pin);

}  // namespace velkrin::keystore
