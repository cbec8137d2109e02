/*
 * Checks the address selection and the finished offer against fixed adapter listings and a manual
 * clock, so the results do not depend on the machine's network. The offer test decodes the link
 * itself and compares its fields with the inputs, then checks the JSON form of the same offer.
 */
#include "host/pairing/pairing_offer.h"

#include <gtest/gtest.h>

#include "core/encoding/encoding.h"
#include "core/testing/manual_clock.h"

namespace velkrin::host {
namespace {

// Keeps the given order and appends one IPv6 entry, which a wildcard lookup has to skip. Each text
// must parse as IPv4, since the result is dereferenced directly.
platform::FixedNetAdapters listing(std::vector<std::string_view> addrs) {
  platform::FixedNetAdapters a;
  std::vector<platform::InterfaceAddress> ifs;
  for (auto t : addrs) ifs.push_back({"if", *platform::parse_ipv4(t)});
  ifs.push_back({"if", platform::Ipv6Address{}});
  a.interfaces = ifs;
  return a;
}

using Hosts = std::vector<std::string>;

TEST(PairingHosts, HotspotFirstWithoutLoopbackAndLinkLocal) {
  EXPECT_EQ(pairing_hosts("0.0.0.0", listing({"127.0.0.1", "192.168.1.20", "169.254.3.4", "172.20.10.2"})),
            (Hosts{"172.20.10.2", "192.168.1.20"}));
  // Stable: the hotspot addresses keep their order, so do the others;
  // adjacent repeats go.
  EXPECT_EQ(pairing_hosts("::", listing({"10.0.0.2", "172.20.10.9", "10.0.0.1", "10.0.0.1", "172.20.10.3"})),
            (Hosts{"172.20.10.9", "172.20.10.3", "10.0.0.2", "10.0.0.1"}));
}

TEST(PairingHosts, NothingUsableGivesLoopback) {
  EXPECT_EQ(pairing_hosts("0.0.0.0", listing({"127.0.0.1", "169.254.1.1"})), (Hosts{"127.0.0.1"}));
  platform::FixedNetAdapters failing;
  // An error in place of the list makes the lookup skip its loop and reach the same fallback.
  failing.interfaces = std::unexpected(std::make_error_code(std::errc::io_error));
  EXPECT_EQ(pairing_hosts("0.0.0.0", failing), (Hosts{"127.0.0.1"}));
}

TEST(PairingHosts, SpecificBindAddressIsTheOnlyHost) {
  // Neither bind address below is in this listing, which shows that a specific one is returned
  // without consulting the adapters.
  const auto a = listing({"192.168.1.20"});
  EXPECT_EQ(pairing_hosts("127.0.0.1", a), (Hosts{"127.0.0.1"}));
  EXPECT_EQ(pairing_hosts("10.1.2.3", a), (Hosts{"10.1.2.3"}));
}

TEST(PairingOffer, CarriesPinLinkAddressesPortAndLifetime) {
  velkrin::testing::ManualClock clock;
  const auto window = pairing::new_pairing_window(clock);
  PairingOfferInputs inputs;
  inputs.session_port = 41771;
  inputs.static_public.fill(0x11);
  inputs.device_name = "Office PC";
  const auto offer = build_pairing_offer(inputs, window, listing({"127.0.0.1", "192.168.1.20", "172.20.10.2"}));
  EXPECT_EQ(offer.pin, window.pin.text());
  EXPECT_EQ(offer.hosts, (Hosts{"172.20.10.2", "192.168.1.20"}));
  EXPECT_EQ(offer.port, 41771);
  EXPECT_EQ(offer.expires_in_s, 300u);

  // The QR link, read back independently: base64url JSON behind the prefix.
  ASSERT_TRUE(offer.qr.starts_with("velkrin://pair?p="));
  // 17 is the length of the prefix checked above; what follows it is the encoded record.
  const auto raw = encoding::base64url_decode(std::string_view(offer.qr).substr(17));
  // Must be an ASSERT, because the next line dereferences the decoded bytes.
  ASSERT_TRUE(raw);
  const auto link = nlohmann::json::parse(as_chars(*raw));
  // The single host is the first entry of the list, here the hotspot address.
  EXPECT_EQ(link["host"], "172.20.10.2");
  EXPECT_EQ(link["hosts"], nlohmann::json({"172.20.10.2", "192.168.1.20"}));
  EXPECT_EQ(link["port"], 41771);
  EXPECT_EQ(link["name"], "Office PC");
  EXPECT_EQ(link["pubkey"], encoding::base64url_encode(Bytes(32, 0x11)));
  EXPECT_EQ(link["secret"], encoding::base64url_encode(window.qr_secret->view()));

  // Comparing the dumped text makes key order count as well as the values.
  EXPECT_EQ(pairing_offer_json(offer).dump(),
            nlohmann::ordered_json({{"pin", offer.pin},
                                    {"qr", offer.qr},
                                    {"hosts", offer.hosts},
                                    {"port", 41771},
                                    {"expires_in_s", 300}})
                .dump());
}

}  // namespace
}  // namespace velkrin::host
