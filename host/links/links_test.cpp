/*
 * Checks link classification, ranking, the plain address list and the hotspot recognition against
 * made-up machines instead of the real adapters. Most classification tests describe a machine as a
 * list of adapters, let machine() split it into the interface listing and the adapter table, and
 * compare the result as one text from show(). Tests for failures, IPv6 entries or repeated names
 * overwrite one of these two members afterwards.
 */
#include "host/links/links.h"

#include <gtest/gtest.h>

#include <string>

namespace velkrin::host {
namespace {

using platform::AdapterInfo;
using platform::AdapterQueryError;
using platform::FixedNetAdapters;
using platform::InterfaceAddress;
using platform::Ipv4Address;

// Dereferences the parse result unchecked, so the text must be a valid IPv4 address.
Ipv4Address ip(std::string_view text) { return *platform::parse_ipv4(text); }

// Every link ends in "; ", the last one too, which is why the expected texts close with a
// separator and a blank.
std::string show(const std::vector<Link>& links) {
  std::string out;
  for (const auto& l : links) out += std::string(l.kind) + " " + l.addr.text() + "; ";
  return out;
}

struct Adapter {
  std::string name;
  std::string description;
  std::optional<std::uint32_t> type;  // absent: not in the adapter table
  std::string addr;
};

// Each adapter goes into the interface listing, but only one with a type goes into the table.
// Leaving the type out therefore also hides the description from the classification.
FixedNetAdapters machine(const std::vector<Adapter>& list) {
  FixedNetAdapters a;
  std::vector<InterfaceAddress> ifs;
  std::vector<AdapterInfo> table;
  for (const auto& x : list) {
    ifs.push_back({x.name, ip(x.addr)});
    if (x.type) table.push_back({x.name, x.description, *x.type});
  }
  a.interfaces = ifs;
  a.adapter_table = table;
  return a;
}

TEST(ClassifyLinks, OneAdapterEach) {
  struct Case {
    Adapter adapter;
    std::string_view kind;
  };
  const Case cases[] = {
      // The USB rule comes before the hotspot network, in any letter case.
      {{"Ethernet 3", "APPLE Mobile Device Ethernet", 6u, "172.20.10.2"}, kLinkUsb},
      {{"Wi-Fi", "Intel AX201", 71u, "172.20.10.3"}, kLinkHotspot},
      {{"Wi-Fi", "Intel AX201", 71u, "192.168.1.20"}, kLinkWifi},
      {{"Ethernet", "Realtek PCIe GbE", 6u, "172.20.10.5"}, kLinkHotspot},
      {{"Ethernet", "Realtek PCIe GbE", 6u, "172.20.10.16"}, kLinkEthernet},  // outside the /28
      {{"LAN", "Realtek PCIe GbE", 6u, "10.0.0.5"}, kLinkEthernet},            // by type, whatever the name
      {{"en0", "", std::nullopt, "10.0.0.6"}, kLinkEthernet},                  // not in the table, by name
      {{"eth1", "", std::nullopt, "10.0.0.7"}, kLinkEthernet},
      {{"vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter", 1u, "172.30.0.1"}, kLinkOther},
      {{"vEthernet (WSL)", "", std::nullopt, "172.30.0.1"}, kLinkOther},
      {{"WLAN", "", std::nullopt, "192.168.1.21"}, kLinkWifi},
      {{"Local Area Connection* 2", "Microsoft Wireless Direct Virtual Adapter", 1u, "192.168.137.1"}, kLinkWifi},
      {{"Adapter", "Some Wi-Fi Card", 1u, "192.168.1.22"}, kLinkWifi},
      {{"Bluetooth Network Connection", "Bluetooth Device (PAN)", 1u, "192.168.44.2"}, kLinkOther},
  };
  for (const auto& c : cases) {
    const auto links = classify_links(machine({c.adapter}));
    // Must stop the test here on failure, since the next line indexes the first link.
    ASSERT_EQ(links.size(), 1u) << c.adapter.name;
    EXPECT_EQ(links[0].kind, c.kind) << c.adapter.name << " / " << c.adapter.description << " / " << c.adapter.addr;
  }
}

TEST(ClassifyLinks, BestKindFirstThenAddressOctetByOctet) {
  const auto links = classify_links(machine({
      {"Wi-Fi", "Intel", 71u, "192.168.1.20"},
      {"Ethernet 2", "Realtek", 6u, "10.0.0.10"},
      {"Ethernet 3", "Apple Mobile Device Ethernet", 6u, "172.20.10.2"},
      {"Ethernet", "Realtek", 6u, "10.0.0.9"},
  }));
  EXPECT_EQ(show(links), "usb 172.20.10.2; ethernet 10.0.0.9; ethernet 10.0.0.10; wifi 192.168.1.20; ");
}

TEST(ClassifyLinks, UnusableAddressesAndNeighbouringRepeatsAreDropped) {
  FixedNetAdapters a = machine({
      {"Loopback", "", 24u, "127.0.0.1"},
      {"Ethernet", "", 6u, "169.254.3.4"},
      {"Ethernet", "", 6u, "0.0.0.0"},
      {"Ethernet", "", 6u, "10.0.0.5"},
      {"Ethernet 2", "", 6u, "10.0.0.5"},
      {"Wi-Fi", "", 71u, "10.0.0.6"},
  });
  // The listing is copied out, extended and stored back because machine() builds IPv4 entries
  // only.
  auto ifs = *a.interfaces;
  ifs.push_back({"Ethernet", platform::Ipv6Address{}});  // IPv6 entries are skipped
  a.interfaces = ifs;
  EXPECT_EQ(show(classify_links(a)), "ethernet 10.0.0.5; wifi 10.0.0.6; ");
}

TEST(ClassifyLinks, SameAddressUnderTwoKindsIsKeptWhenNotNeighbours) {
  // After sorting the two 10.0.0.5 entries are separated by 10.0.0.7.
  const auto links = classify_links(machine({
      {"Ethernet", "", 6u, "10.0.0.5"},
      {"Ethernet 2", "", 6u, "10.0.0.7"},
      {"Wi-Fi", "", 71u, "10.0.0.5"},
  }));
  EXPECT_EQ(show(links), "ethernet 10.0.0.5; ethernet 10.0.0.7; wifi 10.0.0.5; ");
}

// The name and the first table entry both point to ethernet. Only the second entry, with
// "wireless" in its description, can give wifi, so the result shows which one was kept.
TEST(ClassifyLinks, LaterAdapterOfTheSameNameWins) {
  FixedNetAdapters a = machine({{"Ethernet", "", std::nullopt, "192.168.1.30"}});
  a.adapter_table = std::vector<AdapterInfo>{{"Ethernet", "Realtek", 6u}, {"Ethernet", "Intel Wireless", 71u}};
  EXPECT_EQ(show(classify_links(a)), "wifi 192.168.1.30; ");
}

// Both error kinds must classify alike; they differ only in whether the failure is logged. The
// links also come out in rank order, ethernet before wifi, although the listing has them the other
// way round.
TEST(ClassifyLinks, FailedAdapterQueryFallsBackToNames) {
  for (auto kind : {AdapterQueryError::Kind::failed, AdapterQueryError::Kind::buffer_too_small}) {
    FixedNetAdapters a = machine({{"Wi-Fi", "", std::nullopt, "192.168.1.20"}, {"Ethernet 9", "", std::nullopt, "10.1.1.1"}});
    a.adapter_table = std::unexpected(AdapterQueryError{kind, 87});
    // "Ethernet 9" starts with "eth" once lower-cased.
    EXPECT_EQ(show(classify_links(a)), "ethernet 10.1.1.1; wifi 192.168.1.20; ");
  }
}

// Only the listing is made to fail here: without addresses there is nothing to classify, whatever
// the adapter table holds.
TEST(ClassifyLinks, FailedListingGivesNothing) {
  FixedNetAdapters a;
  a.interfaces = std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  EXPECT_TRUE(classify_links(a).empty());
  EXPECT_TRUE(local_addresses(a).empty());
}

TEST(LinkKindRank, ExactTextsOnly) {
  EXPECT_EQ(link_kind_rank("usb"), 0);
  EXPECT_EQ(link_kind_rank("ethernet"), 1);
  EXPECT_EQ(link_kind_rank("wifi"), 2);
  EXPECT_EQ(link_kind_rank("hotspot"), 3);
  EXPECT_EQ(link_kind_rank("other"), 4);
  // Neither letter case nor a trailing blank is forgiven, so such texts rank with the unknown
  // kinds.
  EXPECT_EQ(link_kind_rank("USB"), 4);
  EXPECT_EQ(link_kind_rank("wifi "), 4);
}

TEST(LocalAddresses, EveryIpv4AddressInOrderUnfiltered) {
  FixedNetAdapters a;
  a.interfaces = std::vector<InterfaceAddress>{
      {"lo", ip("127.0.0.1")}, {"eth0", platform::Ipv6Address{}}, {"eth0", ip("10.0.0.5")}, {"eth1", ip("10.0.0.5")}};
  const auto addrs = local_addresses(a);
  ASSERT_EQ(addrs.size(), 3u);
  EXPECT_EQ(addrs[0].text(), "127.0.0.1");
  EXPECT_EQ(addrs[1].text(), "10.0.0.5");
  EXPECT_EQ(addrs[2].text(), "10.0.0.5");
}

TEST(OnIphoneHotspot, PhoneAddressOnlyWhenThePcIsInTheNetwork) {
  struct Case {
    std::vector<std::string_view> addrs;
    bool hotspot;
  };
  const Case cases[] = {
      {{"192.168.1.20", "172.20.10.4"}, true},
      {{"172.20.10.15"}, true},
      {{"172.20.10.1"}, false},   // the phone itself
      {{"172.20.10.16"}, false},  // outside the /28
      {{"172.20.11.2"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::vector<Ipv4Address> addrs;
    for (auto t : c.addrs) addrs.push_back(ip(t));
    const auto targets = on_iphone_hotspot(addrs, 41771);
    if (c.hotspot) {
      ASSERT_EQ(targets.size(), 1u);
      EXPECT_EQ(targets[0].addr.text(), "172.20.10.1");
      EXPECT_EQ(targets[0].port, 41771);
    } else {
      // The message must not index an empty list, which the last case has.
      EXPECT_TRUE(targets.empty()) << (c.addrs.empty() ? "" : c.addrs[0]);
    }
  }
}

}  // namespace
}  // namespace velkrin::host
