#include "companion/catalog/pseudo_locale.h"

#include <gtest/gtest.h>

#include "companion/catalog/message_format.h"

namespace velkrin::companion {
namespace {

TEST(PseudoLocalize, AccentsLettersBracketsAndPads) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "[]"},
      {"Quit", "[Ǫûîţ îþšûɱ]"},  // 4 letters, pad 2
      {"Home", "[Ĥöɱé îþšûɱ]"},
      {"Connected to {phone}", "[Çöññéçţéð ţö {phone} îþšûɱ]"},  // 11 letters, pad 5
      {"{n, plural, other {Connected to # iPhones}}", "[{n, plural, other {[Çöññéçţéð ţö # îÞĥöñéš îþšûɱ ðöļöŕ}}]"},
      {"{Name} 42 ✓", "[{Name} 42 ✓]"},                 // nothing counted, nothing padded
      {"Ünï", "[Üñï îþšûɱ]"},                           // only ASCII letters change and count
      {"{x,select,a{Hi}other  {Yo}}", "[{x, select, a {[Ĥî îþšûɱ} other {[Ýö îþšûɱ}}]"},
      {"abc {", "[áƀç { îþšûɱ]"},                         // an unbalanced brace is kept, the rest transformed
      {"{ab", "[{áƀ îþšûɱ]"},
      {"a}b", "[á}ƀ îþšûɱ]"},
      {"xyzMVX", "[ẋýžṀṼẊ îþšûɱ]"},                     // pad 3: one word of 5 letters is enough
      {"xyzMVXxyzMVXa", "[ẋýžṀṼẊẋýžṀṼẊá îþšûɱ ðöļöŕ]"},  // pad 6 needs a second word
      {"{k, select, a {}}", "[{k, select, a {[}}]"},       // an empty branch keeps its opening bracket
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pseudo_localize(in), want) << in;
}

TEST(PseudoLocalize, FillerWordsCycleFromTheSecond) {
  // 151 letters need 61 filler letters: all words from the second to the
  // twelfth (60 letters) and then the first.
  const std::string out = pseudo_localize(std::string(151, 'a'));
  const std::string tail =
      " îþšûɱ ðöļöŕ šîţ áɱéţ çöñšéçţéţûŕ áðîþîšçîñĝ éļîţ šéð ðö éîûšɱöð ţéɱþöŕ ļöŕéɱ]";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(PseudoLocalize, OutputStillFormats) {
  const std::string pseudo = pseudo_localize("{n, plural, one {# file} other {# files}} for {name}");
  EXPECT_EQ(format_message(pseudo, {{"n", "2"}, {"name", "Ann"}}, "qps-ploc"), "[[2 ƒîļéš îþšûɱ ƒöŕ Ann îþšûɱ]");
}

TEST(PseudoLocalize, DeepNestingIsBounded) {
  std::string msg = "x";
  for (int i = 0; i < 300; ++i) msg = "{k, select, other {" + msg + "}}";
  const std::string out = pseudo_localize(msg);
  EXPECT_EQ(out.front(), '[');
  EXPECT_NE(out.find("{k, select, other {x}}"), std::string::npos);  // the deep rest is left alone
}

}  // namespace
}  // namespace velkrin::companion
