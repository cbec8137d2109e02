#pragma once
// What the user interface shows for an open pairing window: the PIN, the
// pairing link that the QR code carries, the addresses and port at which the
// phone can reach the PC, and the window's lifetime.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pairing/pairing_window.h"
#include "platform/net_adapters.h"

namespace velkrin::host {

struct PairingOffer {
  std::string pin;  // a secret: shown to the user, never logged
  std::string qr;   // "velkrin://pair?p=..."; carries the QR secret, never logged
  std::vector<std::string> hosts;
  std::uint16_t port = 0;
  std::uint64_t expires_in_s = 0;

  PairingOffer() = default;
  PairingOffer(const PairingOffer&) = default;
  PairingOffer(PairingOffer&&) = default;
  PairingOffer& operator=(const PairingOffer&) = default;
  PairingOffer& operator=(PairingOffer&&) = default;
  ~PairingOffer();  // wipes pin and qr
  bool operator==(const PairingOffer&) const = default;
};

// {"pin", "qr", "hosts", "port", "expires_in_s"} in that order: the payload
// of the pairing_open event.
nlohmann::ordered_json pairing_offer_json(const PairingOffer& offer);

// Where the phone can reach the PC. A specific bind address is the one
// answer, whatever it is. For 0.0.0.0 (or "::") the interfaces' IPv4
// addresses without loopback and link-local, in listing order except that
// those in the Personal Hotspot network 172.20.10.0/28 come first, adjacent
// repeats dropped; when that leaves nothing, or the listing fails,
// ["127.0.0.1"].
std::vector<std::string> pairing_hosts(std::string_view bind_address,
                                       const platform::NetAdapters& adapters = platform::system_net_adapters());

// What build_pairing_offer reads of the host.
struct PairingOfferInputs {
  std::string bind_address = "0.0.0.0";
  std::uint16_t session_port = 0;  // the session listener's bound port
  std::array<std::uint8_t, 32> static_public{};
  std::string device_name;
};

// The offer for a window (which carries a QR secret; one without gives an
// offer whose link has an empty secret). Reads the adapters; otherwise pure.
PairingOffer build_pairing_offer(const PairingOfferInputs& inputs, const pairing::PairingWindow& window,
                                 const platform::NetAdapters& adapters = platform::system_net_adapters());

}  // namespace velkrin::host
