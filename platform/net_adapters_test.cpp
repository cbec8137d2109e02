/*
 * Runs a table of good and malformed strings through parse_ipv4, prints each parsed address back
 * with text(), and checks the ordering of one pair of addresses.
 */
#include "platform/net_adapters.h"

#include <gtest/gtest.h>

namespace velkrin::platform {
namespace {

TEST(Ipv4Text, ParsesAndPrintsDottedDecimal) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"0.0.0.0", true},      {"255.255.255.255", true}, {"172.20.10.1", true}, {"256.1.1.1", false},
      {"1.2.3", false},       {"1.2.3.4.", false},       {"1.2.3.4 ", false},   {" 1.2.3.4", false},
      {"1..2.3", false},      {"1.2.3.0004", false},     {"", false},           {"a.b.c.d", false},
      {"+1.2.3.4", false},
  };
  for (const auto& c : cases) {
    const auto a = parse_ipv4(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->text(), c.text);
    }
  }
  EXPECT_LT(*parse_ipv4("10.0.0.9"), *parse_ipv4("10.0.0.10"));  // octet order, not text order
}

}  // namespace
}  // namespace velkrin::platform
