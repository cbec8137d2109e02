#pragma once
// SHA-2, HMAC-SHA256 and HKDF-SHA256 (RFC 5869) through OpenSSL.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.h"

namespace velkrin::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteView data);
Sha512Digest sha512(ByteView data);
// SHA-256 of a followed by b, for a few hundred bytes at most: the state is on
// the stack, where the incremental hasher sets up a library context.
Sha256Digest sha256_short(ByteView a, ByteView b);

// Incremental SHA-256 or SHA-512; one owner thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  // An independent hasher in the same state (a digest of a prefix while
  // this one goes on).
  Sha256 copy() const;
  void update(ByteView data);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(Sha512&&) noexcept;
  Sha512& operator=(Sha512&&) noexcept;
  void update(ByteView data);
  Sha512Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// Incremental HMAC-SHA256, for MACs over several pieces.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  void update(ByteView data);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HKDF-Extract: PRK = HMAC(salt, ikm); an empty salt means 32 zero bytes.
Sha256Digest hkdf_extract(ByteView salt, ByteView ikm);
// HKDF-Expand: nullopt when length exceeds 255 * 32.
std::optional<Bytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);
std::optional<Bytes> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

}  // namespace velkrin::crypto
