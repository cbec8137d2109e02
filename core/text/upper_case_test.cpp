/*
 * Checks unicode_upper with letters from runs, characters that are already uppercase, U+0390,
 * which grows to three code points, a letter beyond U+FFFF, and a digit that has no mapping.
 */
#include "core/text/upper_case.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velkrin::text {
namespace {

TEST(UnicodeUpper, AgreesWithKnownMappings) {
  const std::pair<char32_t, std::u32string_view> cases[] = {
      {U'a', U"A"},
      {U'A', U"A"},
      {U'\u0101', U"\u0100"},  // stride-2 run
      {U'\u0100', U"\u0100"},
      {U'\u03C9', U"\u03A9"},
      {U'\u0390', U"\u0399\u0308\u0301"},
      {U'\u01C6', U"\u01C4"},
      {U'\U00010428', U"\U00010400"},
      {U'1', U"1"},
  };
  for (const auto& [cp, upper] : cases) EXPECT_EQ(unicode_upper(cp), upper) << static_cast<std::uint32_t>(cp);
}

}  // namespace
}  // namespace velkrin::text
