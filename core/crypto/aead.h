#pragma once
// ChaCha20-Poly1305 (RFC 8439) through OpenSSL, in place with a detached tag.
// One object per direction of a channel; not thread-safe (the owner serialises use).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.h"

namespace velkrin::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;

using AeadNonce = std::array<std::uint8_t, kAeadNonceSize>;
using AeadTag = std::array<std::uint8_t, kAeadTagSize>;

// Noise's nonce: four zero bytes, then the 64-bit counter little-endian.
AeadNonce nonce_from_counter(std::uint64_t counter);

class ChaChaPoly {
 public:
  // key must be 32 bytes.
  explicit ChaChaPoly(ByteView key);
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Changes to another key (32 bytes), keeping the library's contexts.
  void set_key(ByteView key);

  // Encrypts data in place and writes the tag. False only if the library fails.
  bool seal_in_place(const AeadNonce& nonce, ByteView ad, MutableByteView data, std::span<std::uint8_t, kAeadTagSize> tag);
  // The same with the plaintext gathered from pieces into out, in one pass
  // (no copy first): begin, update with each piece in order (out of the
  // piece's size), then finish with the tag. The pieces may be of any size.
  bool seal_begin(const AeadNonce& nonce, ByteView ad);
  bool seal_update(ByteView in, std::uint8_t* out);
  bool seal_finish(std::span<std::uint8_t, kAeadTagSize> tag);
  // Decrypts in place when the tag verifies; on failure data is left scrambled
  // and must not be used.
  bool open_in_place(const AeadNonce& nonce, ByteView ad, MutableByteView data, std::span<const std::uint8_t, kAeadTagSize> tag);
  // The same from ciphertext into out (out.size() == ciphertext.size(); the
  // two may not overlap unless they are the same bytes). On failure out is
  // left scrambled and must not be used.
  bool open_to(const AeadNonce& nonce, ByteView ad, ByteView ciphertext, MutableByteView out,
               std::span<const std::uint8_t, kAeadTagSize> tag);
  bool open_to(std::uint64_t counter, ByteView ad, ByteView ciphertext, MutableByteView out,
               std::span<const std::uint8_t, kAeadTagSize> tag) {
    return open_to(nonce_from_counter(counter), ad, ciphertext, out, tag);
  }

  bool seal_in_place(std::uint64_t counter, ByteView ad, MutableByteView data, std::span<std::uint8_t, kAeadTagSize> tag) {
    return seal_in_place(nonce_from_counter(counter), ad, data, tag);
  }
  bool open_in_place(std::uint64_t counter, ByteView ad, MutableByteView data, std::span<const std::uint8_t, kAeadTagSize> tag) {
    return open_in_place(nonce_from_counter(counter), ad, data, tag);
  }

  // Convenience forms: ciphertext followed by the tag.
  Bytes seal(const AeadNonce& nonce, ByteView ad, ByteView plaintext);
  std::optional<Bytes> open(const AeadNonce& nonce, ByteView ad, ByteView ciphertext_and_tag);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkrin::crypto
