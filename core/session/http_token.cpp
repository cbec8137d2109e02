#include "core/session/http_token.h"

#include "core/pairing/derive.h"
#include "core/pairing/labels.h"

namespace velkrin::session {

crypto::Secret<32> derive_http_token(const crypto::Sha256Digest& handshake_hash) {
  return pairing::hkdf_sha256_32({}, ByteView(handshake_hash), as_bytes(pairing::kHttpTokenLabel));
}

}  // namespace velkrin::session
