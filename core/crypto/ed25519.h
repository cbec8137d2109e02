#pragma once
// Ed25519 signature verification and BLAKE2b-512 (libsodium), for signed updates.
#include <array>
#include <cstdint>

#include "core/bytes.h"

namespace velkrin::crypto {

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// False for any malformed key or signature as well as a wrong one.
bool ed25519_verify(ByteView public_key32, ByteView message, ByteView signature64);
Blake2b512Digest blake2b512(ByteView data);

}  // namespace velkrin::crypto
