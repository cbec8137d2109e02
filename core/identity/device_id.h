#pragma once
// Naming a device by its Noise static public key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velkrin::identity {

inline constexpr std::size_t kDeviceIdSize = 16;
inline constexpr std::size_t kDeviceIdTextSize = 26;
inline constexpr std::size_t kStaticKeySize = 32;

using DeviceId = std::array<std::uint8_t, kDeviceIdSize>;
using StaticPublicKey = std::array<std::uint8_t, kStaticKeySize>;

// First 16 bytes of SHA-256(device id label || key); the same on every machine
// that knows the key. Cannot fail.
DeviceId device_id_from_key(std::span<const std::uint8_t, kStaticKeySize> static_pk);

// 26 lower-case base32 characters, no padding: the key of every per-device
// table. Cannot fail.
std::string device_id_text(const DeviceId& id);

// The text form straight from a key.
inline std::string device_id_text_for_key(std::span<const std::uint8_t, kStaticKeySize> static_pk) {
  return device_id_text(device_id_from_key(static_pk));
}

}  // namespace velkrin::identity
