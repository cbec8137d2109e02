#include "core/crypto/x25519.h"

#include "core/crypto/random.h"
#include "core/crypto/sodium_init.h"

namespace velkrin::crypto {

X25519KeyPair x25519_generate() {
  X25519KeyPair kp;
  random_bytes(kp.private_key.mut());
  kp.public_key = x25519_public_from_private(kp.private_key);
  return kp;
}

X25519Public x25519_public_from_private(const X25519Private& priv) {
  ensure_sodium();
  X25519Public pub{};
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

std::optional<Secret<32>> x25519(const X25519Private& priv, ByteView peer_public) {
  if (peer_public.size() != 32) return std::nullopt;
  ensure_sodium();
  Secret<32> shared;
  if (crypto_scalarmult_curve25519(shared.data(), priv.data(), peer_public.data()) != 0) return std::nullopt;
  return shared;
}

}  // namespace velkrin::crypto
