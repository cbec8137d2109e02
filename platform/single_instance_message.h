#pragma once
// The one message of the single-instance hand-over, the same on every
// system: "VKS1", the number of arguments, each argument and then the working
// folder as a length and its bytes; numbers are 32-bit little-endian. The
// running copy answers one byte, kLaterStartReceived, once it has handled the
// start. Both sides: any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/single_instance.h"

namespace velkrin::platform {

inline constexpr std::uint8_t kLaterStartReceived = 1;

std::string encode_later_start(const LaterStart& start);

// Reads one message through read_exact, which fills exactly n bytes or
// answers false (the peer is gone or too slow). nullopt for a message that is
// malformed, cut short or over the limits (4096 arguments, 1 MiB of text).
std::optional<LaterStart> decode_later_start(const std::function<bool(void* data, std::size_t n)>& read_exact);

}  // namespace velkrin::platform
