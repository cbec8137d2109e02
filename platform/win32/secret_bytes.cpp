#include "platform/secret_bytes.h"

#include <windows.h>

namespace velkrin::platform {

// SecureZeroMemory is the system's wipe that the compiler may not drop.
void wipe_memory(void* data, std::size_t len) noexcept {
  if (data != nullptr && len != 0) SecureZeroMemory(data, len);
}

}  // namespace velkrin::platform
