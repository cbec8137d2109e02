#pragma once
// 32-byte keys and tokens written as text: the identity record's hexadecimal
// keys and the base64url HTTP access token of an "authorization" header.
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/secure.h"
#include "core/wire/protocol_error.h"

namespace velkrin::keystore {

// 64 hexadecimal digits (either case) to 32 bytes; anything else is
// 101 "identity key". The result wipes itself.
std::expected<crypto::Secret<32>, wire::ProtocolError> parse_identity_key(std::string_view text);

// The base64url form (no padding) of exactly 32 bytes: 43 characters whose
// last carries zero unused bits. "=", "+", "/", any other character, non-zero
// unused bits or another length: 101 "bad base64url field", whatever the
// cause, so that a caller probing tokens learns nothing from the message.
std::expected<crypto::Secret<32>, wire::ProtocolError> parse_http_token(std::string_view text);

// What trusted.json keeps of a device's HTTP token ("http_token"): the 64
// lower-case hex digits of its SHA-256, never the token itself. Whoever
// checks a presented token hashes it the same way before comparing.
std::string http_token_digest_hex(ByteView token);

}  // namespace velkrin::keystore
