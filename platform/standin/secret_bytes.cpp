/*
 * Clears bytes with sodium_memzero, which compilers do not optimise away.
 */
#include "platform/secret_bytes.h"

#include <sodium.h>

namespace velkrin::platform {

void wipe_memory(void* data, std::size_t len) noexcept {
  if (data != nullptr && len != 0) sodium_memzero(data, len);
}

}  // namespace velkrin::platform
