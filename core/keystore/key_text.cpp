/*
 * Turns hexadecimal or base64url text into 32-byte secrets, and a token into the hex of its hash.
 * Both parsers decode first and hand the result to take_32, which gives nullopt for a failed
 * decoding and for a wrong length alike, so each parser has a single error to return.
 */
#include "core/keystore/key_text.h"

#include <algorithm>

#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"

namespace velkrin::keystore {

namespace {

// Copies exactly 32 decoded bytes into a self-wiping secret and wipes the
// decoder's buffer either way.
std::optional<crypto::Secret<32>> take_32(std::optional<Bytes> decoded) {
  if (!decoded) return std::nullopt;
  std::optional<crypto::Secret<32>> out;
  if (decoded->size() == 32) {
    out.emplace();
    std::copy(decoded->begin(), decoded->end(), out->data());
  }
  // Has to come after the copy, which still reads this buffer.
  crypto::secure_wipe(MutableByteView(*decoded));
  return out;
}

}  // namespace

std::expected<crypto::Secret<32>, wire::ProtocolError> parse_identity_key(std::string_view text) {
  auto key = take_32(encoding::hex_decode(text));
  if (!key) return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "identity key"));
  return std::move(*key);
}

std::expected<crypto::Secret<32>, wire::ProtocolError> parse_http_token(std::string_view text) {
  auto token = take_32(encoding::base64url_decode(text));
  if (!token) return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "bad base64url field"));
  return std::move(*token);
}

std::string http_token_digest_hex(ByteView token) {
  auto digest = crypto::sha256(token);
  std::string text = encoding::hex_encode(ByteView(digest));
  // The digest is wiped only after its hex text has been made from it.
  crypto::secure_wipe(MutableByteView(digest));
  return text;
}

}  // namespace velkrin::keystore
