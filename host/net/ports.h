#pragma once
// The host's fixed ports: sessions on TCP 41771, discovery on UDP 41771.
#include <cstdint>

namespace velkrin::host {

inline constexpr std::uint16_t kSessionPort = 41771;
inline constexpr std::uint16_t kDiscoveryPort = 41771;

}  // namespace velkrin::host
