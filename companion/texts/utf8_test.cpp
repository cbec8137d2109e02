// Every lossy reading of outside text against one table of ill-formed input, so
// that each keeps its own replacement rule.
#include "companion/texts/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "companion/catalog/unicode_text.h"
#include "companion/files/names.h"
#include "core/encoding/encoding.h"
#include "core/testing/utf8_cases.h"

namespace velkrin::companion {
namespace {

using velkrin::testing::kUtf8Cases;

TEST(Utf8Rules, EachReaderKeepsItsReplacementRule) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(encoding::hex_encode(as_bytes(c.input)));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    // Maximal subparts: the text helpers.
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
    EXPECT_EQ(u32_to_utf8(utf8_to_u32(c.input)), c.lossy);
    EXPECT_EQ(utf8_length(c.input), c.lossy_chars);
    if (!c.input.empty()) {
      const auto step = utf8_next(c.input, 0);
      if (c.first_length != 0) {
        EXPECT_EQ(step.cp, c.first_cp);
        EXPECT_EQ(step.len, c.first_length);
      } else {
        EXPECT_EQ(step.cp, kReplacementChar);
        EXPECT_EQ(step.len, c.fault_length);
      }
    }
    // One U+FFFD a byte: file names and the message catalog.
    EXPECT_EQ(to_valid_utf8(c.input), c.per_byte);
    EXPECT_EQ(encode_utf8(decode_utf8(c.input)), c.per_byte);
    const auto ch = utf8_char_at(c.input);
    EXPECT_EQ(ch.length, c.first_length);
    EXPECT_EQ(ch.code_point, c.first_cp);
    // Trimming never eats into an ill-formed sequence.
    const std::string padded = " \u2003" + std::string(c.input) + "\u3000\n";
    EXPECT_EQ(trim_unicode(padded), c.input);
    EXPECT_EQ(trim_white_space(std::string_view(padded)), c.input);
  }
}

}  // namespace
}  // namespace velkrin::companion
