/*
 * Verifies detached Ed25519 signatures and computes unkeyed 64-byte BLAKE2b digests, calling
 * ensure_sodium before the library is used.
 */
#include "core/crypto/ed25519.h"

#include "core/crypto/sodium_init.h"

namespace velkrin::crypto {

bool ed25519_verify(ByteView public_key32, ByteView message, ByteView signature64) {
  // The sizes come first because libsodium takes bare pointers and reads fixed lengths from both.
  if (public_key32.size() != crypto_sign_PUBLICKEYBYTES || signature64.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature64.data(), message.data(), message.size(), public_key32.data()) == 0;
}

Blake2b512Digest blake2b512(ByteView data) {
  ensure_sodium();
  Blake2b512Digest out{};
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

}  // namespace velkrin::crypto
