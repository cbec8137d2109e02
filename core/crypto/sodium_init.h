#pragma once
#include <sodium.h>

namespace velkrin::crypto {
// libsodium must be initialised once before use; safe from any thread.
void ensure_sodium();
}  // namespace velkrin::crypto
