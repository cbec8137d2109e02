/*
 * Feeds messages to HMAC-SHA256 piece by piece, so no caller has to join the parts first; checking
 * a tag recomputes it through the same function that makes one.
 */
#include "core/pairing/derive.h"

namespace velkrin::pairing {

Key32 hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info) {
  // One expand block is all 32 bytes need: T(1) = HMAC(PRK, info || 0x01).
  Key32 prk(crypto::hkdf_extract(salt, ikm));
  crypto::HmacSha256 h(prk.view());
  h.update(info);
  const std::uint8_t one = 1;
  h.update(ByteView(&one, 1));
  return Key32(h.finish());
}

crypto::Sha256Digest hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts) {
  crypto::HmacSha256 h(key);
  for (auto p : parts) h.update(p);
  return h.finish();
}

bool hmac_sha256_verify_parts(ByteView key, std::initializer_list<ByteView> parts, ByteView expected) {
  auto tag = hmac_sha256_parts(key, parts);
  const bool ok = crypto::ct_equal(tag, expected);
  // The computed tag is the right answer for this message, so it is cleared on a mismatch too.
  crypto::secure_wipe(tag.data(), tag.size());
  return ok;
}

}  // namespace velkrin::pairing
