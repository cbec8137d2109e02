/*
 * Turns an open pairing window into the values a phone needs to connect. build_pairing_offer
 * resolves the addresses with pairing_hosts first, then passes that same list, the port, the
 * public key and the secret to the link record, so the link and the offer are built from the same
 * hosts. pairing_offer_json later serialises the finished offer.
 */
#include "host/pairing/pairing_offer.h"

#include <algorithm>
#include <chrono>

#include "core/crypto/secure.h"
#include "core/pairing/pairing_link.h"
#include "host/links/links.h"

namespace velkrin::host {

PairingOffer::~PairingOffer() {
  crypto::secure_wipe(pin.data(), pin.size());
  crypto::secure_wipe(qr.data(), qr.size());
}

nlohmann::ordered_json pairing_offer_json(const PairingOffer& offer) {
  // ordered_json keeps insertion order, so these assignments fix the key order of the output.
  nlohmann::ordered_json j;
  j["pin"] = offer.pin;
  j["qr"] = offer.qr;
  j["hosts"] = offer.hosts;
  j["port"] = offer.port;
  j["expires_in_s"] = offer.expires_in_s;
  return j;
}

std::vector<std::string> pairing_hosts(std::string_view bind_address, const platform::NetAdapters& adapters) {
  if (bind_address != "0.0.0.0" && bind_address != "::") return {std::string(bind_address)};
  std::vector<platform::Ipv4Address> addrs;
  if (auto listing = adapters.interface_addresses()) {
    for (const auto& entry : *listing) {
      const auto* v4 = std::get_if<platform::Ipv4Address>(&entry.address);
      if (v4 == nullptr) continue;
      const auto& o = v4->octets;
      if (o[0] == 127 || (o[0] == 169 && o[1] == 254)) continue;
      addrs.push_back(*v4);
    }
  }
  std::stable_partition(addrs.begin(), addrs.end(), [](const platform::Ipv4Address& a) { return in_hotspot_network(a); });
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.text());
  if (out.empty()) out.emplace_back("127.0.0.1");
  return out;
}

PairingOffer build_pairing_offer(const PairingOfferInputs& inputs, const pairing::PairingWindow& window,
                                 const platform::NetAdapters& adapters) {
  PairingOffer offer;
  offer.hosts = pairing_hosts(inputs.bind_address, adapters);
  offer.port = inputs.session_port;
  const pairing::QrSecret secret = window.qr_secret.value_or(pairing::QrSecret{});
  const auto link = pairing::pairing_link_record(offer.hosts, offer.port, inputs.static_public, secret,
                                                 inputs.device_name);
  offer.qr = pairing::pairing_link_url(link);
  offer.pin = std::string(window.pin.text());
  // The cast truncates, so a lifetime of 299.9 s is given as 299.
  offer.expires_in_s =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(window.duration).count());
  return offer;
}

}  // namespace velkrin::host
