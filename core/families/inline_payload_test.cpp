/*
 * Runs the inline decision over a table of capability masks, lengths and remaining sizes, and
 * checks both whether bytes come back and that they are unchanged.
 */
#include "core/families/inline_payload.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/families/family.h"

namespace velkrin::families {
namespace {

TEST(InlinePayload, CapabilityAndLimits) {
  // Written as plain numbers instead of the header constants, so that a change to either limit
  // fails here.
  const std::size_t max_total = 1044480, max_one = 393216;
  const struct {
    std::uint32_t caps;
    std::optional<std::size_t> len;  // none: no bytes
    std::size_t rest;
    bool kept;
  } cases[] = {
      {CAP_INLINE, 10, 0, true},
      {CAP_INLINE | CAP_EDIT, 1, 100, true},
      {CAP_EDIT | CAP_CLIP | CAP_BATCH, 10, 0, false},  // no inline bit
      {0, 10, 0, false},
      {CAP_INLINE, std::nullopt, 0, false},
      {CAP_INLINE, 0, 0, false},
      {CAP_INLINE, max_one, 0, true},
      {CAP_INLINE, max_one + 1, 0, false},
      {CAP_INLINE, max_one, max_total - max_one, true},  // exactly at the total
      {CAP_INLINE, max_one, max_total - max_one + 1, false},
      {CAP_INLINE, 1, std::numeric_limits<std::size_t>::max(), false},  // no wrap-around
  };
  for (const auto& c : cases) {
    std::optional<Bytes> bytes;
    if (c.len) bytes = Bytes(*c.len, 0x5A);
    const auto got = inline_payload_if_supported(c.caps, bytes, c.rest);
    // 99999999 only marks a row without bytes in the failure text; no payload of that length is
    // built.
    EXPECT_EQ(got.has_value(), c.kept) << c.caps << " " << (c.len ? *c.len : 99999999) << " " << c.rest;
    if (got) {
      EXPECT_EQ(*got, *bytes);
    }
  }
}

}  // namespace
}  // namespace velkrin::families
