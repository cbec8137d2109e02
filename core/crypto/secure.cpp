/*
 * Wipes and compares byte ranges through libsodium; empty ranges return early because their data
 * pointer may be null.
 */
#include "core/crypto/secure.h"

#include <sodium.h>

namespace velkrin::crypto {

void secure_wipe(void* data, std::size_t len) {
  if (len != 0) sodium_memzero(data, len);
}

bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velkrin::crypto
