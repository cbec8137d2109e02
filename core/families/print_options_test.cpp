/*
 * Pins down how page-range texts, page numbers and print names are accepted or refused, and where
 * long texts are cut. The range tests run tables through parse_page_ranges, comparing merged
 * ranges on success and error code and message on refusal. The boundary tests sit on both sides of
 * the 256-byte and 32-bit limits.
 */
#include "core/families/print_options.h"

#include <gtest/gtest.h>

namespace velkrin::families {
namespace {

using Ranges = std::vector<PageRange>;
constexpr std::uint32_t kEnd = kLastPage;

TEST(PageRanges, Parse) {
  struct Case {
    std::string text;
    Ranges want;
  };
  // "1 2" becomes page 12 because white space goes before the digits are read. The rows with
  // 4294967295 guard the merge, where adding 1 to the last page would wrap to 0.
  const Case cases[] = {
      {"1-3,5", {{1, 3}, {5, 5}}},
      {" 1 - 3 , 5 ", {{1, 3}, {5, 5}}},
      {"\t1\n-\r3,\v5\f", {{1, 3}, {5, 5}}},
      {"1\u00a0-\u30003,5\u2028", {{1, 3}, {5, 5}}},  // Unicode white space goes too
      {"\u0085\u1680\u2000\u200a\u2029\u202f\u205f7", {{7, 7}}},
      {"1-3,4-6", {{1, 6}}},
      {"2-5,3-4", {{2, 5}}},
      {"5,5", {{5, 5}}},
      {"3-", {{3, kEnd}}},
      {"3-,7", {{3, kEnd}}},
      {"1 -", {{1, kEnd}}},
      {"3-,1", {{1, 1}, {3, kEnd}}},
      {"1 2", {{12, 12}}},
      {"007", {{7, 7}}},
      {"4294967295", {{kEnd, kEnd}}},
      {"4294967295-", {{kEnd, kEnd}}},
      {"4294967294,4294967295-", {{4294967294, kEnd}}},
      {"9,1-2,4,3", {{1, 4}, {9, 9}}},
      {"10-20,1-2,21", {{1, 2}, {10, 21}}},
      {"1-1,3-3", {{1, 1}, {3, 3}}},
  };
  for (const auto& c : cases) {
    auto r = parse_page_ranges(c.text);
    // ASSERT, not EXPECT: reading *r without a value would be undefined, so the test stops here.
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(PageRanges, Refusals) {
  const std::string bad[] = {
      "0",
      "0-2",
      "4-2",
      "+3",
      "-3",
      "1-2-3",
      "1.5",
      ",",
      "1,",
      ",1",
      "1,,2",
      "",
      "   ",
      " , ",
      "4294967296",
      "1-4294967296",
      "a",
      "\u00a0",
      "1\u00ad2",  // a soft hyphen is not white space
      "1\x85",
      "\x85"
      "1",  // a stray byte is not U+0085
  };
  for (const auto& t : bad) {
    auto r = parse_page_ranges(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().code(), wire::ErrorCode::MalformedFrame);
    EXPECT_EQ(r.error().message(), "page range") << t;
  }
}

TEST(PageRanges, LengthBound) {
  // 256 bytes: "1," 127 times and "1" with one more space.
  std::string text;
  for (int i = 0; i < 127; ++i) text += "1,";
  text += " 1";
  ASSERT_EQ(text.size(), 256u);
  auto ok = parse_page_ranges(text);
  ASSERT_TRUE(ok);
  // All 128 pieces name page 1, so the merge leaves one range.
  EXPECT_EQ(*ok, (Ranges{{1, 1}}));
  // The extra space would be stripped as white space, so this refusal shows that the size is taken
  // from the raw text, before any parsing.
  EXPECT_FALSE(parse_page_ranges(text + " "));
}

TEST(PageNumber, Digits) {
  EXPECT_EQ(parse_page_number("1"), 1u);
  EXPECT_EQ(parse_page_number("0004294967295"), kEnd);
  EXPECT_FALSE(parse_page_number(""));
  EXPECT_FALSE(parse_page_number("0"));
  EXPECT_FALSE(parse_page_number("000"));
  // The tenth nine already passes 4,294,967,295, so parsing stops long before 64 bits could
  // overflow.
  EXPECT_FALSE(parse_page_number("99999999999999999999999"));
  EXPECT_FALSE(parse_page_number(" 1"));
  EXPECT_FALSE(parse_page_number("1e3"));
}

TEST(PrintText, Rules) {
  EXPECT_TRUE(check_print_text(std::string(256, 'p'), "printer"));
  EXPECT_TRUE(check_print_text("HP \x7f \xc2\x85 \xc3\xa9", "printer"));  // U+007F and C1 controls pass
  struct Case {
    // A std::string, since a const char* would end "A\0B" at the NUL and the control character
    // would never reach the check.
    std::string text;
    const char* label;
    const char* msg;
  };
  const Case bad[] = {
      {std::string(257, 'p'), "printer", "print printer"},
      {"", "printer name", "print printer name"},
      {"A\tB", "paper", "print paper"},
      {"A\nB", "paper", "print paper"},
      {std::string("A\0B", 3), "paper", "print paper"},
      {"\x1f", "printer", "print printer"},
  };
  for (const auto& c : bad) {
    auto r = check_print_text(c.text, c.label);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), wire::ErrorCode::MalformedFrame);
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(PrintText, TruncateTo256) {
  std::string exact(256, 'a');
  truncate_to_256(exact);
  EXPECT_EQ(exact.size(), 256u);

  std::string ascii(300, 'a');
  truncate_to_256(ascii);
  EXPECT_EQ(ascii, std::string(256, 'a'));

  // Bytes 255 to 257 (counting from 1) form one three-byte character: it goes whole.
  std::string straddle = std::string(254, 'a') + "\xe2\x82\xac";
  ASSERT_EQ(straddle.size(), 257u);
  truncate_to_256(straddle);
  EXPECT_EQ(straddle, std::string(254, 'a'));

  // A character that ends exactly at byte 256 stays.
  std::string fits = std::string(253, 'a') + "\xe2\x82\xac" + "zz";
  // 253 + 3 bytes make exactly 256, so only "zz" is cut.
  truncate_to_256(fits);
  EXPECT_EQ(fits, std::string(253, 'a') + "\xe2\x82\xac");

  // A four-byte character starting at byte 254.
  std::string four = std::string(253, 'a') + "\xf0\x9f\x98\x80" + "z";
  // Bytes 254 to 257 hold the character, so the limit falls inside it and 253 bytes remain.
  truncate_to_256(four);
  EXPECT_EQ(four, std::string(253, 'a'));

  std::string empty;
  truncate_to_256(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace velkrin::families
