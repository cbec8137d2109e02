/*
 * Computes SHA-256, SHA-512, HMAC-SHA256 and HKDF, with OpenSSL doing the general hashing and
 * libsodium the short two-part hash and the HMACs. The incremental hash classes share one wrapper
 * around an EVP context, while HMAC state is held directly. HKDF extracts a 32-byte key and then
 * expands it, both through the same HMAC helper. A failed library call aborts; an HKDF length over
 * the limit is reported to the caller.
 */
#include "core/crypto/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "core/crypto/secure.h"
#include "core/crypto/sodium_init.h"

namespace velkrin::crypto {

namespace {

// Library failures on well-formed calls mean memory is exhausted or the
// library is broken; a hash that silently returns garbage would be worse.
void check_evp(int ok) {
  // OpenSSL's digest calls return 1 for success and libsodium's return 0, hence two helpers.
  if (ok != 1) std::abort();
}
void check_sodium(int rc) {
  if (rc != 0) std::abort();
}

// Fetched once: naming a digest per use makes the library look it up again.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();
  return md;
}
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = fetched("SHA256");
  return md;
}
const EVP_MD* sha512_md() {
  static const EVP_MD* const md = fetched("SHA512");
  return md;
}

// N must equal the digest size of md, because EVP_Digest writes the full digest whatever the
// array's length: 32 for SHA-256, 64 for SHA-512.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  check_evp(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr));
  return out;
}

}  // namespace

// Named rather than file-local: the hash classes' Impl derive from it.
namespace hash_detail {

struct MdCtx {
  EVP_MD_CTX* ctx = nullptr;
  explicit MdCtx(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) std::abort();
    check_evp(EVP_DigestInit_ex(ctx, md, nullptr));
  }
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
  void copy_from(const MdCtx& other) { check_evp(EVP_MD_CTX_copy_ex(ctx, other.ctx)); }
  void update(ByteView d) { check_evp(EVP_DigestUpdate(ctx, d.data(), d.size())); }
  // Ends the digest. OpenSSL allows no further update until the context is initialised again,
  // which nothing here does, so call it once per object. N must match the digest given to the
  // constructor.
  template <std::size_t N>
  std::array<std::uint8_t, N> finish() {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    check_evp(EVP_DigestFinal_ex(ctx, out.data(), &len));
    return out;
  }
};

}  // namespace hash_detail

using hash_detail::MdCtx;

Sha256Digest sha256(ByteView data) { return digest<32>(sha256_md(), data); }
Sha512Digest sha512(ByteView data) { return digest<64>(sha512_md(), data); }

// Hashes a followed by b without joining them in a buffer; the state is on the stack, so no
// context is allocated.
Sha256Digest sha256_short(ByteView a, ByteView b) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  check_sodium(crypto_hash_sha256_init(&state));
  check_sodium(crypto_hash_sha256_update(&state, a.data(), a.size()));
  check_sodium(crypto_hash_sha256_update(&state, b.data(), b.size()));
  Sha256Digest out{};
  check_sodium(crypto_hash_sha256_final(&state, out.data()));
  return out;
}

struct Sha256::Impl : MdCtx {
  Impl() : MdCtx(sha256_md()) {}
};
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256 Sha256::copy() const {
  Sha256 out;
  // The new object already has a context, whose state is overwritten here; the two then go on
  // independently.
  out.impl_->copy_from(*impl_);
  return out;
}
void Sha256::update(ByteView data) { impl_->update(data); }
Sha256Digest Sha256::finish() { return impl_->finish<32>(); }

struct Sha512::Impl : MdCtx {
  Impl() : MdCtx(sha512_md()) {}
};
Sha512::Sha512() : impl_(std::make_unique<Impl>()) {}
Sha512::~Sha512() = default;
Sha512::Sha512(Sha512&&) noexcept = default;
Sha512& Sha512::operator=(Sha512&&) noexcept = default;
void Sha512::update(ByteView data) { impl_->update(data); }
Sha512Digest Sha512::finish() { return impl_->finish<64>(); }

// libsodium's HMAC keeps its state in this object: no library context to
// allocate and set up per use, which the key derivations do many times per
// handshake.
struct HmacSha256::Impl {
  crypto_auth_hmacsha256_state state;
  // The state is derived from the key, so it is wiped before its memory is released.
  ~Impl() { sodium_memzero(&state, sizeof state); }
};

HmacSha256::HmacSha256(ByteView key) : impl_(std::make_unique<Impl>()) {
  ensure_sodium();
  check_sodium(crypto_auth_hmacsha256_init(&impl_->state, key.data(), key.size()));
}
HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::update(ByteView data) {
  if (!data.empty()) check_sodium(crypto_auth_hmacsha256_update(&impl_->state, data.data(), data.size()));
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest out{};
  check_sodium(crypto_auth_hmacsha256_final(&impl_->state, out.data()));
  return out;
}

namespace {

// HMAC-SHA256 over the concatenation of parts, its state on the stack.
Sha256Digest hmac_parts(ByteView key, std::initializer_list<ByteView> parts) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  check_sodium(crypto_auth_hmacsha256_init(&state, key.data(), key.size()));
  for (ByteView p : parts) {
    if (!p.empty()) check_sodium(crypto_auth_hmacsha256_update(&state, p.data(), p.size()));
  }
  Sha256Digest out{};
  check_sodium(crypto_auth_hmacsha256_final(&state, out.data()));
  sodium_memzero(&state, sizeof state);
  return out;
}

}  // namespace

Sha256Digest hmac_sha256(ByteView key, ByteView data) { return hmac_parts(key, {data}); }

Sha256Digest hkdf_extract(ByteView salt, ByteView ikm) {
  static const std::array<std::uint8_t, 32> kZeroSalt{};
  // RFC 5869 has a missing salt stand for one hash length of zeros.
  return hmac_sha256(salt.empty() ? ByteView(kZeroSalt) : salt, ikm);
}

std::optional<Bytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  // The block counter is a single byte starting at 1, so 255 blocks, 8160 bytes, is the most it
  // can number before wrapping to 0.
  if (length > 255 * 32) return std::nullopt;
  Bytes out;
  // With the room reserved, out does not regrow and leave key bytes behind in freed buffers.
  out.reserve(length);
  Sha256Digest t{};
  std::size_t t_len = 0;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    // Each block covers the one before it, then info and the counter; t_len is 0 in the first
    // round, so that block has no predecessor. For length 42 two rounds add 32 and 10 bytes, and
    // length 0 runs none.
    t = hmac_parts(prk, {ByteView(t.data(), t_len), info, ByteView(&i, 1)});
    t_len = t.size();
    const std::size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  // t still holds the last block whole, including bytes that were cut from the output.
  secure_wipe(t.data(), t.size());
  return out;
}

std::optional<Bytes> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  auto prk = hkdf_extract(salt, ikm);
  auto out = hkdf_expand(prk, info, length);
  // The extracted key could regenerate the output, so it is wiped whether or not the expansion
  // succeeded.
  secure_wipe(prk.data(), prk.size());
  return out;
}

}  // namespace velkrin::crypto
