#pragma once
// ristretto255 group operations (RFC 9496) through libsodium, for CPace.
#include <array>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/crypto/secure.h"

namespace velkrin::crypto {

using RistrettoPoint = std::array<std::uint8_t, 32>;
using RistrettoScalar = Secret<32>;

// Maps 64 uniform bytes to a group element (one-way map of RFC 9496).
RistrettoPoint ristretto_from_hash(ByteView hash64);
// True for a canonical encoding of a group element other than the identity.
bool ristretto_is_valid_point(ByteView encoded);
// True for any canonical encoding of a group element, the identity (32 zero
// bytes) included: the decoding check of RFC 9496 alone.
bool ristretto_decodes(ByteView encoded);
// Uniform non-zero scalar.
RistrettoScalar ristretto_random_scalar();
// Reduces 64 bytes modulo the group order.
RistrettoScalar ristretto_scalar_reduce(ByteView wide64);
// scalar * point; nullopt when the point is invalid or the result is the identity.
std::optional<RistrettoPoint> ristretto_scalarmult(const RistrettoScalar& scalar, ByteView point);
// scalar * base point; nullopt when the scalar is zero.
std::optional<RistrettoPoint> ristretto_scalarmult_base(const RistrettoScalar& scalar);

}  // namespace velkrin::crypto
