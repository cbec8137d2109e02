/*
 * Checks the version grammar and the ordering built on it, with one table and one loop per test.
 * The first table sets accepted texts beside near misses, such as nine digits against ten and four
 * parts against five. The second wants the raw answer numbers, so a changed constant in the header
 * fails here too.
 */
#include "core/families/version_text.h"

#include <gtest/gtest.h>

namespace velkrin::families {
namespace {

TEST(VersionText, WhichTextsAreVersions) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"1", true},
      {"1.2", true},
      {"1.2.3.4", true},
      {"01.2", true},
      {"0", true},
      {"999999999.0", true},
      {"1.2.3.4.5", false},
      {"1..2", false},
      {".1", false},
      {"1.", false},
      {"", false},
      {".", false},
      {"v1.2", false},
      {"1.2b", false},
      {"1.2-rc1", false},
      {"+1.2", false},
      {"-1", false},
      {" 1.2", false},
      {"1.2 ", false},
      {"1 .2", false},
      {"1234567890", false},
      {"1.1234567890", false},
      {"1.2\n", false},
      {"\xd9\xa1.2", false},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(is_version_text(c.text), c.valid) << '"' << c.text << '"';
}

// 1.10 against 1.9 tells numeric order from text order: 10 is above 9, though '1' sorts before
// '9'. Two identical invalid texts still want 254, not 0.
TEST(VersionText, Compare) {
  const struct {
    std::string_view a, b;
    std::uint8_t want;
  } cases[] = {
      {"1.2", "1.2.0.0", 0},
      {"1.2.0.0", "1.2", 0},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", 255},
      {"01.2", "1.2", 0},
      {"2", "1.99.99.99", 1},
      {"1.0.0.1", "1", 1},
      {"1", "1.0.0.1", 255},
      {"999999999", "999999998.999999999", 1},
      {"0", "0.0.0.0", 0},
      {"1.2.3.4.5", "1.2", 254},
      {"1.2", "1.2.3.4.5", 254},
      {"1..2", "1.2", 254},
      {"v1.2", "v1.2", 254},
      {"1.2a", "1.2", 254},
      {"1234567890", "1", 254},
      {"", "", 254},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
}

}  // namespace
}  // namespace velkrin::families
