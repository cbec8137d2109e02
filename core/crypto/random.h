#pragma once
// The system's secure random source (libsodium: getrandom on Linux).
#include <cstdint>

#include "core/bytes.h"

namespace velkrin::crypto {

void random_bytes(MutableByteView out);
Bytes random_bytes(std::size_t n);
// Uniform in [0, upper) with no modulo bias; upper must be > 0.
std::uint32_t random_uniform(std::uint32_t upper);

}  // namespace velkrin::crypto
