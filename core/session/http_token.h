#pragma once
// The HTTPS access token shared by a phone and the PC: both derive it from the
// pairing connection's handshake hash, so it never travels in a frame.
#include "core/crypto/hash.h"
#include "core/crypto/secure.h"

namespace velkrin::session {

// HKDF-SHA256 with an empty salt, the handshake hash as input keying material
// and the HTTP token label as info; 32 bytes. Cannot fail.
crypto::Secret<32> derive_http_token(const crypto::Sha256Digest& handshake_hash);

}  // namespace velkrin::session
