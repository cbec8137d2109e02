#include "core/crypto/random.h"

#include "core/crypto/sodium_init.h"

namespace velkrin::crypto {

void random_bytes(MutableByteView out) {
  if (out.empty()) return;  // an empty vector's data() may be null, which libsodium must not get
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_bytes(MutableByteView(b));
  return b;
}

std::uint32_t random_uniform(std::uint32_t upper) {
  ensure_sodium();
  return randombytes_uniform(upper);
}

}  // namespace velkrin::crypto
