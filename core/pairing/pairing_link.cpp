/*
 * Builds the QR link in two steps: raw key, secret and addresses first become a record of text
 * fields, and that record is then written as JSON and encoded behind the prefix. The second step
 * reads only the record, so a caller may change fields in between.
 */
#include "core/pairing/pairing_link.h"

#include <nlohmann/json.hpp>

#include "core/encoding/encoding.h"

namespace velkrin::pairing {

namespace {
constexpr std::string_view kVersionText = "0.1";  // major 0, minor 1
}

PairingLink pairing_link_record(std::vector<std::string> hosts, std::uint16_t port,
                                std::span<const std::uint8_t, 32> static_public, const QrSecret& secret,
                                std::optional<std::string> name) {
  PairingLink link;
  // The first host is copied before the next line moves hosts away.
  link.host = hosts.empty() ? std::string() : hosts.front();
  link.hosts = std::move(hosts);
  link.port = port;
  link.pubkey = encoding::base64url_encode(ByteView(static_public.data(), static_public.size()));
  link.secret = encoding::base64url_encode(secret.view());
  link.name = std::move(name);
  link.pv = std::vector<std::string>{std::string(kVersionText), std::string(kVersionText)};
  return link;
}

std::string pairing_link_url(const PairingLink& link) {
  // ordered_json keeps insertion order; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json j;
  j["v"] = link.v;
  j["host"] = link.host;
  if (!link.hosts.empty()) j["hosts"] = link.hosts;
  j["port"] = link.port;
  j["pubkey"] = link.pubkey;
  j["secret"] = link.secret;
  if (link.name) j["name"] = *link.name;
  if (link.pv) j["pv"] = *link.pv;
  std::string text = j.dump();
  std::string out(kPairingLinkPrefix);
  out += encoding::base64url_encode(as_bytes(text));
  // The JSON holds the QR secret, so the buffer is cleared. The returned link still carries it,
  // merely encoded.
  crypto::secure_wipe(text.data(), text.size());
  return out;
}

}  // namespace velkrin::pairing
