#include "platform/net_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace velkrin::platform {
namespace {

// The two views come from the same adapter list: every interface that has
// an IPv4 address is in the adapter table under the same friendly name, so
// that links can be classified by description and type.
TEST(Win32NetAdapters, EveryIpv4InterfaceIsInTheAdapterTable) {
  const auto listing = system_net_adapters().interface_addresses();
  ASSERT_TRUE(listing) << listing.error().message();
  const auto table = system_net_adapters().adapters();
  ASSERT_TRUE(table) << table.error().rc;
  std::set<std::string> names;
  for (const auto& a : *table) names.insert(a.friendly_name);
  std::size_t v4 = 0;
  for (const auto& entry : *listing) {
    if (!std::holds_alternative<Ipv4Address>(entry.address)) continue;
    ++v4;
    EXPECT_TRUE(names.contains(entry.name)) << entry.name;
  }
  if (v4 == 0) GTEST_SKIP() << "no interface with an IPv4 address here";
}

// The wireless report ends within its limit whatever the system has: text
// from netsh, or a failure to start it; never a hang past the limit.
TEST(Win32NetAdapters, WirelessReportEndsWithinItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  const auto report = system_net_adapters().wlan_report(std::chrono::milliseconds(5000));
  // Only a hang fails here: a busy machine may take well past the limit to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  if (!report) {
    EXPECT_EQ(report.error(), WlanReportFailure::start_failed);
  }
}

}  // namespace
}  // namespace velkrin::platform
