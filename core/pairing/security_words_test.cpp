/*
 * Checks that the built-in word list is complete and parsed once, that the line rules hold on a
 * small hand-made list, and that the words come out the same whichever key is given first.
 */
#include "core/pairing/security_words.h"

#include <gtest/gtest.h>

#include "core/crypto/random.h"

namespace velkrin::pairing {
namespace {

TEST(WordList, BuiltInListHasEveryLine) {
  EXPECT_EQ(embedded_word_list_text().size(), 108800u);
  const auto& list = word_list();
  ASSERT_EQ(list.size(), kWordListSize);
  EXPECT_EQ(list.front(), "abacus");
  EXPECT_EQ(list.back(), "zoom");
  for (auto w : list) {
    // An empty word or one with white space in it would make the joined text ambiguous, since
    // single spaces separate the words.
    ASSERT_FALSE(w.empty());
    ASSERT_EQ(w.find_first_of(" \t\r\n"), std::string_view::npos) << w;
  }
  // Parsed once: every call gives the same table.
  EXPECT_EQ(&word_list(), &list);
}

TEST(WordList, ParsingRules) {
  const auto words = parse_word_list(
      "11111\tfirst\n"
      "no tab here\n"
      "11112\t second \r\n"
      "11113\tthird\tignored\n"
      "\n"
      "11114\tlast");
  EXPECT_EQ(words, (std::vector<std::string_view>{"first", "second", "third", "last"}));
}

TEST(SecurityWords, OrderOfKeysDoesNotMatter) {
  // Random keys make either one the smaller across the 50 rounds, so both argument orders are
  // exercised.
  for (int i = 0; i < 50; ++i) {
    std::array<std::uint8_t, 32> a, b;
    crypto::random_bytes(a);
    crypto::random_bytes(b);
    const auto ab = security_words(a, b);
    EXPECT_EQ(ab, security_words(b, a));
    for (auto w : ab) EXPECT_FALSE(w.empty());
  }
  std::array<std::uint8_t, 32> same{};
  same.fill(9);
  EXPECT_EQ(security_words(same, same).size(), 4u);
}

TEST(SecurityWords, JoinedWithSingleSpaces) {
  const SecurityWords w = {"alpha", "beta", "gamma", "delta"};
  EXPECT_EQ(security_words_text(w), "alpha beta gamma delta");
}

}  // namespace
}  // namespace velkrin::pairing
