#pragma once
// The three small keyed functions that pairing, the HTTP token and the media
// handshake are built from.
#include <initializer_list>

#include "core/bytes.h"
#include "core/crypto/hash.h"
#include "core/crypto/secure.h"

namespace velkrin::pairing {

using Key32 = crypto::Secret<32>;

// HKDF-SHA256 with 32 bytes of output. An empty salt is the same as 32 zero
// bytes. Cannot fail.
Key32 hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info);

// HMAC-SHA256 over the plain concatenation of parts (no separators).
crypto::Sha256Digest hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts);

// True when the tag over parts equals expected; compares all 32 bytes in
// constant time. An expected tag of another length is false.
bool hmac_sha256_verify_parts(ByteView key, std::initializer_list<ByteView> parts, ByteView expected);

}  // namespace velkrin::pairing
