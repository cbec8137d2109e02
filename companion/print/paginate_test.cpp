/*
 * Pins down the page layout with a table of small texts and one long line, and the page selection
 * with short range lists. The table compares whole pages, so a stray blank, a lost empty line or a
 * wrong page break fails under the name of its case.
 */
#include "companion/print/paginate.h"

#include <gtest/gtest.h>

namespace velkrin::companion {
namespace {

using Pages = std::vector<TextPage>;

TEST(PaginateText, LinesAndPages) {
  // Some literals are split after a hex escape because the escape would otherwise swallow a
  // following letter such as b or c as another digit.
  struct Case {
    const char* name;
    std::string text;
    std::size_t columns, lines;
    Pages want;
  } cases[] = {
      {"empty text", "", 10, 5, {{""}}},
      {"trailing empty lines removed", "a\n\n\n", 10, 5, {{"a"}}},
      {"only line feeds keep one empty line", "\n\n", 10, 5, {{""}}},
      {"inner empty lines stay", "a\n\nb", 10, 5, {{"a", "", "b"}}},
      {"CR LF and lone CR", "a\r\nb\rc\n\rd", 10, 9, {{"a", "b", "c", "", "d"}}},
      {"twelve letters", "abcdefghijkl", 10, 5, {{"abcdefghij", "kl"}}},
      {"cut after a late blank", "abcdefg xyz", 10, 5, {{"abcdefg ", "xyz"}}},
      {"early blank ignored", "ab abcdefghij", 10, 5, {{"ab abcdefg", "hij"}}},
      {"blank at the start of the rest is kept", "abcdefghij klm", 10, 5, {{"abcdefghij", " klm"}}},
      {"tab counts four", "\tabcdefgh", 10, 5, {{"    abcdef", "gh"}}},
      {"control characters dropped", "a\x01" "b\x7f" "c\xc2\x85" "d\xc2\xa0" "e", 10, 5, {{"abcd\xc2\xa0" "e"}}},
      {"characters, not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, 5, {{"\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9"}}},
      {"pages of N lines, last shorter", "1\n2\n3\n4\n5", 10, 2, {{"1", "2"}, {"3", "4"}, {"5"}}},
      {"exactly full pages", "1\n2\n3\n4", 10, 2, {{"1", "2"}, {"3", "4"}}},
      {"zero sizes act as one", "ab", 0, 0, {{"a"}, {"b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(paginate_text(c.text, c.columns, c.lines), c.want) << c.name;
}

TEST(PaginateText, LongLineWrapsLinearly) {
  // The line has no blank, so each cut falls at the full 80 columns: 200,000 / 80 = 2,500 lines.
  const std::string line(200'000, 'x');
  const auto pages = paginate_text(line, 80, 60);
  std::size_t lines = 0;
  for (const auto& p : pages) {
    EXPECT_LE(p.size(), 60u);
    for (const auto& l : p) EXPECT_LE(l.size(), 80u);
    lines += p.size();
  }
  EXPECT_EQ(lines, 2500u);
}

TEST(SelectedPages, RangesInOrder) {
  EXPECT_EQ(selected_pages(std::nullopt, 3), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(selected_pages(std::nullopt, 0).empty());
  EXPECT_EQ(selected_pages(std::vector<PageRange>{{2, 3}, {1, 1}}, 5), (std::vector<std::uint32_t>{2, 3, 1}));
  EXPECT_EQ(selected_pages(std::vector<PageRange>{{4, 9}}, 5), (std::vector<std::uint32_t>{4, 5}));
  // The range 6 to 9 lies past page 5 and adds nothing; page 3 is in both other ranges and comes
  // twice.
  EXPECT_EQ(selected_pages(std::vector<PageRange>{{6, 9}, {2, 3}, {3, 4}}, 5),
            (std::vector<std::uint32_t>{2, 3, 3, 4}));
  EXPECT_EQ(selected_pages(std::vector<PageRange>{{5, UINT32_MAX}}, 6), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(selected_pages(std::vector<PageRange>{{0, 2}}, 5), (std::vector<std::uint32_t>{1, 2}));
  // An empty list selects nothing, unlike nullopt, which selects the whole document.
  EXPECT_TRUE(selected_pages(std::vector<PageRange>{}, 5).empty());
}

}  // namespace
}  // namespace velkrin::companion
