#pragma once
// X25519 Diffie-Hellman (RFC 7748) through libsodium.
#include <array>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/crypto/secure.h"

namespace velkrin::crypto {

using X25519Public = std::array<std::uint8_t, 32>;
using X25519Private = Secret<32>;

struct X25519KeyPair {
  X25519Private private_key;
  X25519Public public_key{};
};

X25519KeyPair x25519_generate();
X25519Public x25519_public_from_private(const X25519Private& priv);
// nullopt when the shared secret is all zero (a low-order public key).
std::optional<Secret<32>> x25519(const X25519Private& priv, ByteView peer_public);

}  // namespace velkrin::crypto
