#pragma once
// Over which kinds of network the PC can be reached: its usable IPv4
// addresses, each with the kind of link it belongs to, best first; and the
// recognition of an iPhone's Personal Hotspot, whose network is
// 172.20.10.0/28 with the phone itself at 172.20.10.1.
//
// Every function reads the adapters afresh and may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/net_adapters.h"

namespace velkrin::host {

// Link kinds; Link::kind always points at one of these.
inline constexpr std::string_view kLinkUsb = "usb";
inline constexpr std::string_view kLinkEthernet = "ethernet";
inline constexpr std::string_view kLinkWifi = "wifi";
inline constexpr std::string_view kLinkHotspot = "hotspot";
inline constexpr std::string_view kLinkOther = "other";

struct Link {
  std::string_view kind;  // one of the kLink texts above (static storage)
  platform::Ipv4Address addr;
  bool operator==(const Link& o) const { return kind == o.kind && addr == o.addr; }
};

// An IPv4 socket address.
struct Ipv4Endpoint {
  platform::Ipv4Address addr;
  std::uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

inline constexpr platform::Ipv4Address kHotspotPhone{{172, 20, 10, 1}};

// 172.20.10.0 to 172.20.10.15.
bool in_hotspot_network(const platform::Ipv4Address& addr);

// "usb" 0, "ethernet" 1, "wifi" 2, "hotspot" 3, any other text 4; exact match.
int link_kind_rank(std::string_view kind);

// The PC's links, best kind first, then by address; without 0.0.0.0,
// loopback, link-local and repeated addresses. Never fails: a failed adapter
// query (logged at debug level) leaves only the name and address rules, a
// failed interface listing gives no links.
std::vector<Link> classify_links(const platform::NetAdapters& adapters = platform::system_net_adapters());

// Every IPv4 address of the interface listing, in its order, unfiltered
// (loopback and repeats included). A failed listing gives an empty list.
std::vector<platform::Ipv4Address> local_addresses(
    const platform::NetAdapters& adapters = platform::system_net_adapters());

// When one of addresses lies in the hotspot network and is not the phone's
// own 172.20.10.1, the PC is on an iPhone's Personal Hotspot: the phone at
// 172.20.10.1 with the given port. Otherwise nothing.
std::vector<Ipv4Endpoint> on_iphone_hotspot(std::span<const platform::Ipv4Address> addresses, std::uint16_t port);

// What the host asks for its links: classify_links unless it was given
// another source. Shared; called from any thread.
using LinksProvider = std::function<std::vector<Link>()>;
std::shared_ptr<const LinksProvider> default_links_provider();

}  // namespace velkrin::host
