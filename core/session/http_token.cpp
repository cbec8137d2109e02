/*
 * Derives the HTTPS token from the handshake hash, turns it into the stored hash, and checks a
 * presented token against that stored form.
 */
#include "core/session/http_token.h"

#include "core/encoding/encoding.h"
#include "core/pairing/derive.h"
#include "core/pairing/labels.h"

namespace velkrin::session {

crypto::Secret<32> derive_http_token(const crypto::Sha256Digest& handshake_hash) {
  return pairing::hkdf_sha256_32({}, ByteView(handshake_hash), as_bytes(pairing::kHttpTokenLabel));
}

std::string stored_http_token(const crypto::Secret<32>& token) {
  return encoding::hex_encode(ByteView(crypto::sha256(token.view())));
}

bool http_token_matches(std::string_view stored_hex, ByteView presented) {
  const auto stored = encoding::hex_decode(stored_hex);
  // Valid hex of another length decodes without error, so the size is checked as well before the
  // digests are compared.
  if (!stored || stored->size() != 32) return false;
  const auto digest = crypto::sha256(presented);
  return crypto::ct_equal(ByteView(digest), *stored);
}

}  // namespace velkrin::session
