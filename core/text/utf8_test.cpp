#include "core/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bytes.h"
#include "core/encoding/encoding.h"
#include "core/testing/utf8_cases.h"

namespace velkrin::text {
namespace {

using velkrin::testing::kUtf8Cases;
constexpr auto kPerSubpart = Utf8Replacement::per_subpart;
constexpr auto kPerByte = Utf8Replacement::per_byte;

// Every reading of the table's inputs, under both replacement rules.
TEST(Utf8, EveryReadingAgainstTheTable) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(encoding::hex_encode(as_bytes(c.input)));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);

    // One U+FFFD for each maximal ill-formed subpart: outside text.
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
    EXPECT_EQ(utf8_lossy(c.input, kPerSubpart), c.lossy);
    EXPECT_EQ(encode_utf8(utf8_to_u32(c.input)), c.lossy);
    EXPECT_EQ(utf8_to_u32(c.input).size(), c.lossy_chars);
    EXPECT_EQ(utf8_length(c.input), c.lossy_chars);

    // One U+FFFD a byte: file names and the message catalog.
    EXPECT_EQ(utf8_lossy(c.input, kPerByte), c.per_byte);
    EXPECT_EQ(encode_utf8(utf8_to_u32(c.input, kPerByte)), c.per_byte);

    // The lossy walks take whole characters: all of them give the input back,
    // one of them the first character or ill-formed subpart.
    EXPECT_EQ(first_chars(c.input, c.lossy_chars), c.input);
    EXPECT_EQ(first_chars(c.input, c.lossy_chars + 1), c.input);
    EXPECT_EQ(first_chars(c.input, 1).size(), c.first_length + c.fault_length);

    // Trimming never eats into an ill-formed sequence.
    const std::string padded = " \u2003" + std::string(c.input) + "\u3000\n";
    EXPECT_EQ(trim_white_space(std::string_view(padded)), c.input);

    if (c.input.empty()) continue;
    const auto first = decode_utf8_at(c.input, 0);
    ASSERT_EQ(first.has_value(), c.first_length != 0);
    if (first) {
      EXPECT_EQ(first->code_point, c.first_cp);
      EXPECT_EQ(first->length, c.first_length);
    } else {
      EXPECT_EQ(first.error().length, c.fault_length);
    }
    for (const auto rule : {kPerSubpart, kPerByte}) {
      const Utf8Step step = utf8_next(c.input, 0, rule);
      if (c.first_length != 0) {
        EXPECT_EQ(step.code_point, c.first_cp);
        EXPECT_EQ(step.length, c.first_length);
      } else {
        EXPECT_EQ(step.code_point, kReplacementCharacter);
        EXPECT_EQ(step.length, rule == kPerByte ? 1u : c.fault_length);
      }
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

TEST(Utf8, EncodesScalarValuesAndReplacesTheRest) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // a surrogate is no scalar value
      {0xDFFF, "\xEF\xBF\xBD"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  std::u32string all;
  std::string joined;
  for (const auto& [cp, utf8] : cases) {
    std::string one;
    append_utf8(one, cp);
    EXPECT_EQ(one, utf8) << static_cast<std::uint32_t>(cp);
    all.push_back(cp);
    joined += utf8;
  }
  EXPECT_EQ(encode_utf8(all), joined);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xE3\x80\x80 \t x y \xC2\xA0\n", "x y"},
      {" \xC2\x85 ", ""},
      {"", ""},
      {"\x0B\x0C\r\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fx", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // a zero-width space is no white space
      {" \xC2 ", "\xC2"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trim_white_space(in), out) << encoding::hex_encode(as_bytes(in));
    // The same over characters, where the text reads back as it is.
    if (is_valid_utf8(in)) {
      EXPECT_EQ(encode_utf8(trim_white_space(std::u32string_view(utf8_to_u32(in)))), out);
    }
  }
}

}  // namespace
}  // namespace velkrin::text
