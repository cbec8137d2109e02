#include "core/crypto/sodium_init.h"

#include <cstdlib>
#include <mutex>

namespace velkrin::crypto {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init only fails when no random source exists; nothing secure can run then.
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace velkrin::crypto
