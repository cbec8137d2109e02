/*
 * Runs a table of environment values through https_port_from_env, mostly at the edges of the
 * accepted form, and compares the resulting ports.
 */
#include "app/entry/https_port.h"

#include <gtest/gtest.h>

namespace velkrin::app {
namespace {

TEST(HttpsPort, FromTheEnvironment) {
  // 65535 and 65536 sit on either side of the limit. The literal "\xff" "80" is split because a
  // hex escape would otherwise swallow the digits after it.
  const std::pair<std::optional<std::string_view>, std::uint16_t> cases[] = {
      {std::nullopt, 41772},
      {"8443", 8443},
      {"  +8443\t", 8443},
      {"\u3000+8443\u00A0", 8443},  // Unicode white space is trimmed
      {"8443a", 41772},
      {"-8443", 41772},
      {"65535", 65535},
      {"65536", 41772},
      {"99999999999999999999", 41772},
      {"", 41772},
      {"  ", 41772},
      {"+", 41772},
      {"++1", 41772},
      {"0", 0},
      {"007", 7},
      {"8 443", 41772},
      {"\xff" "80", 41772},  // not valid UTF-8
      {"\u0668", 41772},     // a digit of another script
  };
  for (const auto& [value, port] : cases) {
    EXPECT_EQ(https_port_from_env(value), port) << (value ? *value : "(unset)");
  }
}

}  // namespace
}  // namespace velkrin::app
