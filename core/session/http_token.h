#pragma once
// The HTTPS access token shared by a phone and the PC: both derive it from the
// pairing connection's handshake hash, so it never travels in a frame.
#include <string>
#include <string_view>

#include "core/crypto/hash.h"
#include "core/crypto/secure.h"

namespace velkrin::session {

// HKDF-SHA256 with an empty salt, the handshake hash as input keying material
// and the HTTP token label as info; 32 bytes. Cannot fail.
crypto::Secret<32> derive_http_token(const crypto::Sha256Digest& handshake_hash);

// What trusted.json keeps under http_token: the token's SHA-256 as 64
// lower-case hex digits, so the file alone does not let anyone in.
std::string stored_http_token(const crypto::Secret<32>& token);

// True when the presented token hashes to the stored value; compared in
// constant time. A stored value that is not 64 hex digits matches nothing.
bool http_token_matches(std::string_view stored_hex, ByteView presented);

}  // namespace velkrin::session
