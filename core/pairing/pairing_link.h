#pragma once
// The pairing link that the QR code shows while a pairing window is open:
// "velkrin://pair?p=" and a base64url JSON record telling the phone where the
// PC is, its Noise key and the window's QR secret.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pairing/pairing_window.h"

namespace velkrin::pairing {

inline constexpr std::string_view kPairingLinkPrefix = "velkrin://pair?p=";

struct PairingLink {
  std::uint8_t v = 1;
  std::string host;                // first of hosts, or empty
  std::vector<std::string> hosts;  // as the caller chose them
  std::uint16_t port = 0;
  std::string pubkey;  // base64url, 43 characters
  std::string secret;  // base64url, 22 characters; a secret, never logged
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> pv;  // {"0.1", "0.1"}
};

// Never fails.
PairingLink pairing_link_record(std::vector<std::string> hosts, std::uint16_t port,
                                std::span<const std::uint8_t, 32> static_public, const QrSecret& secret,
                                std::optional<std::string> name);

// Compact JSON in field order ("hosts" only when non-empty, "name" and "pv"
// only when set), base64url without padding, behind the prefix.
std::string pairing_link_url(const PairingLink& link);

}  // namespace velkrin::pairing
