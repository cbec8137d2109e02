#include "core/text/utf8.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/encoding/encoding.h"
#include "core/testing/utf8_cases.h"

namespace velkrin::text {
namespace {

TEST(Utf8, DecoderAgainstTheTable) {
  for (const auto& c : velkrin::testing::kUtf8Cases) {
    SCOPED_TRACE(encoding::hex_encode(as_bytes(c.input)));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
    if (c.input.empty()) continue;
    const auto first = decode_utf8_at(c.input, 0);
    ASSERT_EQ(first.has_value(), c.first_length != 0);
    if (first) {
      EXPECT_EQ(first->code_point, c.first_cp);
      EXPECT_EQ(first->length, c.first_length);
    } else {
      EXPECT_EQ(first.error().length, c.fault_length);
    }
    // Walking the whole input by the decoder's steps counts the lossy text's characters.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < c.input.size(); ++chars) {
      const auto ch = decode_utf8_at(c.input, i);
      i += ch ? ch->length : ch.error().length;
    }
    EXPECT_EQ(chars, c.lossy_chars);
  }
}

TEST(Utf8, DecodesInsideText) {
  const std::string_view s = "a\xF0\x9F\x98\x80" "b";
  const auto ch = decode_utf8_at(s, 1);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->code_point, U'\U0001F600');
  EXPECT_EQ(ch->length, 4u);
  // Cut short by the end of the view, not by the bytes beyond it.
  EXPECT_EQ(decode_utf8_at(s.substr(0, 4), 1).error().length, 3u);
}

}  // namespace
}  // namespace velkrin::text
