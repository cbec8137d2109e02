/*
 * Turns the adapter table and the interface listing into a ranked list of IPv4 links. The two
 * queries are joined by friendly name: the table supplies description and type, the listing
 * supplies the addresses. Each address is then given a kind, filtered, sorted and stripped of
 * neighbouring repeats. No result is cached, so two calls may see different networks.
 */
#include "host/links/links.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "core/log/log.h"
#include "core/text/ascii.h"

namespace velkrin::host {
namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

struct AdapterEntry {
  std::string description;
  std::uint32_t if_type;
};

// Friendly name -> description and type; empty when the query failed.
std::map<std::string, AdapterEntry, std::less<>> adapter_table(const platform::NetAdapters& adapters) {
  std::map<std::string, AdapterEntry, std::less<>> table;
  auto list = adapters.adapters();
  if (!list) {
    // Other error kinds pass without a log line; either way the empty table leaves kind_of with
    // its name and address rules.
    if (list.error().kind == platform::AdapterQueryError::Kind::failed) {
      log::debug("GetAdaptersAddresses failed; links classified by name", {{"rc", list.error().rc}});
    }
    return table;
  }
  // A repeated friendly name overwrites the earlier entry, so the last adapter listed decides
  // description and type.
  for (auto& a : *list) table.insert_or_assign(std::move(a.friendly_name), AdapterEntry{std::move(a.description), a.if_type});
  return table;
}

std::string_view kind_of(std::string_view name, const platform::Ipv4Address& addr,
                         const std::map<std::string, AdapterEntry, std::less<>>& table) {
  std::string description;
  std::optional<std::uint32_t> if_type;
  if (auto it = table.find(name); it != table.end()) {
    description = text::ascii_lowercase(it->second.description);
    if_type = it->second.if_type;
  }
  const std::string lname = text::ascii_lowercase(name);
  const bool hotspot = in_hotspot_network(addr);
  if (contains(description, "apple mobile device ethernet")) return kLinkUsb;
  // For an adapter missing from the table if_type is empty and equals no type, so only the name
  // tests can match.
  if (if_type == platform::kIfTypeIeee80211 || contains(lname, "wi-fi") || contains(lname, "wifi") ||
      contains(lname, "wlan") || contains(lname, "wireless") || contains(description, "wireless")) {
    return hotspot ? kLinkHotspot : kLinkWifi;
  }
  if (hotspot) return kLinkHotspot;
  if (contains(description, "wi-fi")) return kLinkWifi;
  // Prefixes rather than substrings: "vEthernet (WSL)" lower-cases to a text starting with "v", so
  // it becomes other unless its type says ethernet.
  if (if_type == platform::kIfTypeEthernet || lname.starts_with("eth") || lname.starts_with("en")) return kLinkEthernet;
  return kLinkOther;
}

bool unusable(const platform::Ipv4Address& a) {
  const auto& o = a.octets;
  return (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0) || o[0] == 127 || (o[0] == 169 && o[1] == 254);
}

}  // namespace

bool in_hotspot_network(const platform::Ipv4Address& addr) {
  const auto& o = addr.octets;
  return o[0] == 172 && o[1] == 20 && o[2] == 10 && o[3] < 16;
}

int link_kind_rank(std::string_view kind) {
  if (kind == kLinkUsb) return 0;
  if (kind == kLinkEthernet) return 1;
  if (kind == kLinkWifi) return 2;
  if (kind == kLinkHotspot) return 3;
  return 4;
}

std::vector<Link> classify_links(const platform::NetAdapters& adapters) {
  const auto table = adapter_table(adapters);
  auto listing = adapters.interface_addresses();
  if (!listing) return {};
  std::vector<Link> links;
  for (const auto& entry : *listing) {
    const auto* v4 = std::get_if<platform::Ipv4Address>(&entry.address);
    if (v4 == nullptr) continue;
    links.push_back({kind_of(entry.name, *v4, table), *v4});
  }
  std::erase_if(links, [](const Link& l) { return unusable(l.addr); });
  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
    const int ra = link_kind_rank(a.kind), rb = link_kind_rank(b.kind);
    if (ra != rb) return ra < rb;
    return a.addr < b.addr;
  });
  // Only neighbours: the same address under two kinds stays twice.
  links.erase(std::unique(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.addr == b.addr; }),
              links.end());
  return links;
}

std::vector<platform::Ipv4Address> local_addresses(const platform::NetAdapters& adapters) {
  std::vector<platform::Ipv4Address> out;
  auto listing = adapters.interface_addresses();
  if (!listing) return out;
  for (const auto& entry : *listing) {
    if (const auto* v4 = std::get_if<platform::Ipv4Address>(&entry.address)) out.push_back(*v4);
  }
  return out;
}

std::vector<Ipv4Endpoint> on_iphone_hotspot(std::span<const platform::Ipv4Address> addresses, std::uint16_t port) {
  const bool on_hotspot = std::any_of(addresses.begin(), addresses.end(), [](const platform::Ipv4Address& a) {
    return in_hotspot_network(a) && a != kHotspotPhone;
  });
  if (!on_hotspot) return {};
  return {Ipv4Endpoint{kHotspotPhone, port}};
}

std::shared_ptr<const LinksProvider> default_links_provider() {
  // The adapters are queried at each call of the provider, not when it is made.
  return std::make_shared<const LinksProvider>([] { return classify_links(); });
}

}  // namespace velkrin::host
