#include "core/crypto/ristretto.h"

#include <cstdlib>

#include "core/crypto/sodium_init.h"

namespace velkrin::crypto {

namespace {

// libsodium 1.0.18 ignores the top bit of the last byte when it decodes, so an
// encoding with that bit set passes as the point without it. RFC 9496 calls
// it non-canonical; refuse it before libsodium sees it.
bool top_bit_clear(ByteView encoded) { return (encoded[31] & 0x80) == 0; }

}  // namespace

RistrettoPoint ristretto_from_hash(ByteView hash64) {
  if (hash64.size() != crypto_core_ristretto255_HASHBYTES) std::abort();
  ensure_sodium();
  RistrettoPoint p{};
  crypto_core_ristretto255_from_hash(p.data(), hash64.data());
  return p;
}

bool ristretto_is_valid_point(ByteView encoded) {
  if (encoded.size() != crypto_core_ristretto255_BYTES) return false;
  ensure_sodium();
  // libsodium only checks the encoding is canonical; the identity's one
  // canonical encoding is all zero bytes.
  return top_bit_clear(encoded) && crypto_core_ristretto255_is_valid_point(encoded.data()) == 1 &&
         sodium_is_zero(encoded.data(), encoded.size()) == 0;
}

bool ristretto_decodes(ByteView encoded) {
  if (encoded.size() != crypto_core_ristretto255_BYTES) return false;
  ensure_sodium();
  return top_bit_clear(encoded) && crypto_core_ristretto255_is_valid_point(encoded.data()) == 1;
}

RistrettoScalar ristretto_random_scalar() {
  ensure_sodium();
  RistrettoScalar s;
  crypto_core_ristretto255_scalar_random(s.data());
  return s;
}

RistrettoScalar ristretto_scalar_reduce(ByteView wide64) {
  if (wide64.size() != crypto_core_ristretto255_NONREDUCEDSCALARBYTES) std::abort();
  ensure_sodium();
  RistrettoScalar s;
  crypto_core_ristretto255_scalar_reduce(s.data(), wide64.data());
  return s;
}

std::optional<RistrettoPoint> ristretto_scalarmult(const RistrettoScalar& scalar, ByteView point) {
  if (point.size() != crypto_core_ristretto255_BYTES || !top_bit_clear(point)) return std::nullopt;
  ensure_sodium();
  RistrettoPoint out{};
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), point.data()) != 0) return std::nullopt;
  return out;
}

std::optional<RistrettoPoint> ristretto_scalarmult_base(const RistrettoScalar& scalar) {
  ensure_sodium();
  RistrettoPoint out{};
  if (crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) != 0) return std::nullopt;
  return out;
}

}  // namespace velkrin::crypto
