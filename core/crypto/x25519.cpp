#include "core/crypto/x25519.h"

#include "core/crypto/random.h"
#include "core/crypto/sodium_init.h"

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#endif

namespace velkrin::crypto {

namespace {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzz targets run the same handshakes between the same keys thousands of
// times a second, and the curve arithmetic, which they do not test, would be
// most of their time. The fuzz build (never a program anyone runs) remembers
// each result; an answer is the library's own, byte for byte.
int scalarmult(std::uint8_t* out, const std::uint8_t* scalar, const std::uint8_t* point) {
  struct Answer {
    std::array<std::uint8_t, 32> out;
    int rc;
  };
  static std::mutex mutex;
  static std::unordered_map<std::string, Answer> answers;
  std::string key(reinterpret_cast<const char*>(scalar), 32);
  key.append(point ? reinterpret_cast<const char*>(point) : "", point ? 32 : 0);
  std::lock_guard lock(mutex);
  if (auto it = answers.find(key); it != answers.end()) {
    std::memcpy(out, it->second.out.data(), 32);
    return it->second.rc;
  }
  Answer a{};
  a.rc = point ? crypto_scalarmult_curve25519(a.out.data(), scalar, point)
               : crypto_scalarmult_curve25519_base(a.out.data(), scalar);
  if (answers.size() >= 4096) answers.clear();
  answers.emplace(std::move(key), a);
  std::memcpy(out, a.out.data(), 32);
  return a.rc;
}
#else
int scalarmult(std::uint8_t* out, const std::uint8_t* scalar, const std::uint8_t* point) {
  return point ? crypto_scalarmult_curve25519(out, scalar, point) : crypto_scalarmult_curve25519_base(out, scalar);
}
#endif

}  // namespace

X25519KeyPair x25519_generate() {
  X25519KeyPair kp;
  random_bytes(kp.private_key.mut());
  kp.public_key = x25519_public_from_private(kp.private_key);
  return kp;
}

X25519Public x25519_public_from_private(const X25519Private& priv) {
  ensure_sodium();
  X25519Public pub{};
  (void)scalarmult(pub.data(), priv.data(), nullptr);
  return pub;
}

std::optional<Secret<32>> x25519(const X25519Private& priv, ByteView peer_public) {
  if (peer_public.size() != 32) return std::nullopt;
  ensure_sodium();
  Secret<32> shared;
  if (scalarmult(shared.data(), priv.data(), peer_public.data()) != 0) return std::nullopt;
  return shared;
}

}  // namespace velkrin::crypto
