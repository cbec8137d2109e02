/*
 * Checks the length rules for inline HTML with a table of sizes around both limits, then the case
 * with no HTML at all.
 */
#include "core/families/keep_inline.h"

#include <gtest/gtest.h>

#include <limits>

namespace velkrin::families {
namespace {

TEST(KeepInlineBytes, LengthRules) {
  struct Case {
    std::size_t html;
    std::size_t content;
    bool kept;
  };
  // Both limits are tried from each side: 10 + 1044470 = 1044480 is kept and one more content byte
  // is refused.
  const Case cases[] = {
      {100, 10, true},
      {0, 10, false},                    // empty html is dropped
      {1, 0, true},
      {393216, 651264, true},            // sum exactly 1,044,480
      {393216, 651265, false},
      {393217, 0, false},
      {10, 1044470, true},
      {10, 1044471, false},
      {10, std::numeric_limits<std::size_t>::max(), false},  // the sum would overflow
  };
  for (const auto& c : cases) {
    auto r = keep_inline_bytes(std::string(c.html, 'h'), c.content);
    EXPECT_EQ(r.has_value(), c.kept) << c.html << " + " << c.content;
    if (r) {
      EXPECT_EQ(r->size(), c.html);
    }
  }
  EXPECT_FALSE(keep_inline_bytes(std::nullopt, 0));
}

}  // namespace
}  // namespace velkrin::families
