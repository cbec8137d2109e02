/*
 * Exercises the message formatter from the outside and its building blocks on their own. Tables
 * and single checks send whole messages through format_message and compare the finished text,
 * covering branch choice, number reading, locale rules, broken UTF-8 and nesting depth. Further
 * tests call match_brace, parse_placeholder and plural_category directly, so a failure there
 * points to the piece rather than to the whole path. The tests share no state and can run in any
 * order.
 */
#include "companion/catalog/message_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkrin::companion {
namespace {

// Uses the initializer_list overload, so a test can write its arguments in braces; that overload
// passes no number_text, which is how a top-level call looks.
std::string fmt_en(std::string_view message, std::initializer_list<MessageArg> args) {
  return format_message(message, args, "en");
}

// The arguments are string views, so a row must be built from string literals, which live as long
// as the program. A view of a temporary std::string would dangle before the loop reads it.
struct Case {
  const char* message;
  std::vector<MessageArg> args;
  const char* want;
};

// Each row runs in "en", where 1 is "one" and other whole numbers are "other". Rows that share a
// pattern differ in one argument, so the pair of value and result shows which rule decided.
TEST(FormatMessage, PlaceholdersBranchesAndNumbers) {
  const char* many = "{n, plural, other {Connected to # iPhones}}";
  // The =0 branch makes unusable numbers visible: text that is not a whole number, a missing
  // argument and an overflow all count as 0 and come out as "No files". The largest 64-bit value,
  // 18446744073709551615, still counts as itself; one more does not.
  const char* files = "{n, plural, =0 {No files} one {# file} other {# files}}";
  const char* space = "{side, select, received {this PC is out of space} other {your iPhone is out of space}}";
  // The branch text mixes "#" with a placeholder that is filled from the same argument list as the
  // outer message. The curly quotes take several bytes each in UTF-8, so cutting the text at wrong
  // byte positions would show here.
  const char* matches = "{n, plural, one {# match for “{query}”} other {# matches for “{query}”}}";
  const std::vector<Case> cases = {
      {"Connected to {phone}", {{"phone", "Ann’s iPhone"}}, "Connected to Ann’s iPhone"},
      {many, {{"n", "3"}}, "Connected to 3 iPhones"},
      {many, {{"n", "1"}}, "Connected to 1 iPhones"},  // "one" has no branch: "other" serves
      {files, {{"n", "0"}}, "No files"},              // the exact branch wins over the category
      {files, {{"n", "1"}}, "1 file"},
      {files, {{"n", "12"}}, "12 files"},
      {files, {{"n", "+7"}}, "7 files"},              // "#" shows the normalized number
      {files, {{"n", "abc"}}, "No files"},
      {files, {{"n", "-3"}}, "No files"},
      {files, {{"n", " 7"}}, "No files"},
      {files, {{"n", "+"}}, "No files"},
      {files, {{"n", "++7"}}, "No files"},
      {files, {{"n", ""}}, "No files"},
      {files, {}, "No files"},
      {files, {{"n", "18446744073709551615"}}, "18446744073709551615 files"},
      {files, {{"n", "18446744073709551616"}}, "No files"},  // overflow counts as 0
      {files, {{"n", "007"}}, "7 files"},
      {space, {{"side", "received"}}, "this PC is out of space"},
      {space, {{"side", "sent"}}, "your iPhone is out of space"},
      {space, {}, "your iPhone is out of space"},
      {space, {{"side", "Received"}}, "your iPhone is out of space"},  // keys are case-sensitive
      {matches, {{"n", "2"}, {"query", "tax"}}, "2 matches for “tax”"},
      {matches, {{"n", "1"}, {"query", "tax"}}, "1 match for “tax”"},
      {"# outside", {{"n", "5"}}, "# outside"},
      {"Hi {name} and {oops", {{"name", "Ann"}}, "Hi Ann and {oops"},  // the rest after "{" is literal
      {"Hi {name} and {a {b}", {{"name", "Ann"}}, "Hi Ann and {a {b}"},
      {"a}b{x}c}", {{"x", "X"}}, "a}bXc}"},
      {"{missing}!", {}, "!"},
      {"{n, number} items", {{"n", "5"}}, "5 items"},  // unknown kind: simple placeholder of its name
      {"{n,plural}", {{"n", "5"}}, ""},                 // no branches at all
      {"{n, plural, one {x}}", {{"n", "5"}}, ""},       // no matching branch and no "other"
      {"{name}", {{"name", "first"}, {"name", "second"}}, "first"},
      {"{v}", {{"v", "{x} # {y, plural, other {z}}"}}, "{x} # {y, plural, other {z}}"},  // values are not parsed
      {"{n, plural, other {# {v}}}", {{"n", "2"}, {"v", "#"}}, "2 #"},
      {"{ name }", {{"name", "trimmed"}}, "trimmed"},
      {"{\u00A0name\u3000}", {{"name", "unicode space"}}, "unicode space"},
      {"{Name}", {{"name", "x"}}, ""},  // names are case-sensitive
      {"{k, select, a {A} a {B} other {O}}", {{"k", "a"}}, "A"},  // the first of equal keys
      {"{k, select, {empty} other {O}}", {}, "empty"},               // an empty key matches an absent value
      {"{k, select, a, b {x} other {y}}", {{"k", "a,"}}, "x"},       // the branch list keeps its commas
      {"{k, select, a junk {A} other {O}}", {{"k", "a"}}, "A"},      // text between key and "{" is ignored
      {"{k, select, a {A} other {O}", {{"k", "a"}}, "{k, select, a {A} other {O}"},
      {"{k, select, a {A} b {unclosed}", {{"k", "b"}}, "{k, select, a {A} b {unclosed}"},
      {"{k, select, a {A} b {B} other}", {{"k", "c"}}, ""},  // "other" without "{" is dropped
      // "#" inside a select nested in a plural shows the plural's number; a
      // nested plural sets its own.
      {"{n, plural, other {{g, select, f {# for her} other {# for them}}}}", {{"n", "4"}, {"g", "f"}}, "4 for her"},
      {"{n, plural, other {# and {m, plural, other {#}}}}", {{"n", "4"}, {"m", "9"}}, "4 and 9"},
      {"Ünïcödé {a} ✓", {{"a", "ok"}}, "Ünïcödé ok ✓"},
  };
  for (const Case& c : cases) {
    // The explicit MessageArgs makes a span over the row's vector, which outlives the call. EXPECT
    // rather than ASSERT lets the loop go on after a failure, and the streamed message tells which
    // row failed.
    EXPECT_EQ(format_message(c.message, MessageArgs(c.args), "en"), c.want) << c.message;
  }
}

TEST(FormatMessage, PluralCategoryFollowsTheLocale) {
  // Each branch prints its own key, so the output names the category that was chosen. There is no
  // =0 branch, which lets 0 reach the category rules in the Arabic check.
  const char* msg = "{n, plural, zero {zero} one {one} two {two} few {few} many {many} other {other}}";
  EXPECT_EQ(format_message(msg, {{"n", "22"}}, "ru"), "few");
  EXPECT_EQ(format_message(msg, {{"n", "2000000"}}, "fr"), "many");
  EXPECT_EQ(format_message(msg, {{"n", "2000000"}}, "pt-BR"), "other");
  EXPECT_EQ(format_message(msg, {{"n", "0"}}, "ar"), "zero");
  EXPECT_EQ(format_message(msg, {{"n", "1"}}, "qps-ploc"), "one");
  EXPECT_EQ(format_message(msg, {{"n", "1"}}, "ja"), "other");
}

TEST(FormatMessage, InvalidUtf8BecomesReplacementCharacters) {
  // 0xFF can never start a character and 0xC3 is a lead byte with nothing after it, so each
  // becomes one U+FFFD. The value's 0xFE stays a raw byte.
  EXPECT_EQ(fmt_en("a\xFF{x}\xC3", {{"x", "\xFE"}}), "a\uFFFD\xFE\uFFFD");  // values pass through untouched
  // The two bytes start a three-byte character whose last byte is absent. Replacement goes byte by
  // byte, so two marks are expected, not one for the broken sequence.
  EXPECT_EQ(fmt_en("\xE2\x82", {}), "\uFFFD\uFFFD");
  // These three bytes would decode to U+D800.
  EXPECT_EQ(fmt_en("\xED\xA0\x80", {}), "\uFFFD\uFFFD\uFFFD");  // a surrogate is not a character
}

TEST(FormatMessage, DeepNestingStopsFormattingInsteadOfRecursing) {
  // Every level selects "other"; past the limit the branch text is copied.
  std::string msg = "x";
  // Each pass wraps the text in one more select, giving 200 levels, far beyond kMaxMessageNesting.
  for (int i = 0; i < 200; ++i) msg = "{k, select, other {" + msg + "}}";
  const std::string out = fmt_en(msg, {});
  EXPECT_NE(out, "x");
  // The innermost select must still stand in the output unformatted, which shows that the rest was
  // copied and not dropped.
  EXPECT_NE(out.find("{k, select, other {x}}"), std::string::npos);

  // Exactly kMaxMessageNesting levels must still format down to "x". This pins the edge: the limit
  // itself is allowed, and copying starts beyond it.
  std::string shallow = "x";
  for (int i = 0; i < kMaxMessageNesting; ++i) shallow = "{k, select, other {" + shallow + "}}";
  EXPECT_EQ(fmt_en(shallow, {}), "x");

  // A long run of opening braces with no closing one is copied, not searched
  // again and again.
  const std::string braces(200000, '{');
  // Searching to the end afresh from each of the 200000 braces would take about 20 billion steps.
  // There is no timer here, so such a change would show as a test that seems to hang.
  EXPECT_EQ(fmt_en(braces, {}), braces);
}

TEST(MatchBrace, FindsTheBalancingBrace) {
  // Positions: the outer pair is 0 and 6, the inner pair 2 and 4, and the brace at 7 has no
  // partner. Starting at 0, the "}" at 4 only closes the inner brace and must be passed over.
  const std::u32string s = U"{a{b}c}{";
  EXPECT_EQ(match_brace(s, 0), 6u);
  EXPECT_EQ(match_brace(s, 2), 4u);
  EXPECT_EQ(match_brace(s, 7), std::nullopt);
}

TEST(ParsePlaceholder, SplitsNameKindAndBranches) {
  // The spacing is uneven on purpose of the check: blanks around name and kind are trimmed, and a
  // key may touch its brace, as in "one{# one}". Branch text stays raw, so the comma and the
  // nested braces of the last branch come back unparsed.
  const Placeholder p = parse_placeholder(U"  count , plural ,=0 {none} one{# one}  other {many, {nested}}");
  EXPECT_EQ(p.name, U"count");
  EXPECT_EQ(p.kind, PlaceholderKind::plural);
  // ASSERT stops the test here, because the lines below index three branches and would read past
  // the end of a shorter vector.
  ASSERT_EQ(p.branches.size(), 3u);
  EXPECT_EQ(p.branches[0], std::make_pair(std::u32string(U"=0"), std::u32string(U"none")));
  EXPECT_EQ(p.branches[1], std::make_pair(std::u32string(U"one"), std::u32string(U"# one")));
  EXPECT_EQ(p.branches[2], std::make_pair(std::u32string(U"other"), std::u32string(U"many, {nested}")));

  // "Plural" is not a known kind, so the result is a simple placeholder. The name before the first
  // comma is still read, while the branch after the kind is left out of the result.
  const Placeholder simple = parse_placeholder(U"n, Plural, one {x}");  // kinds are exact lower case
  EXPECT_EQ(simple.kind, PlaceholderKind::simple);
  EXPECT_TRUE(simple.branches.empty());
  EXPECT_EQ(simple.name, U"n");
}

TEST(PluralCategory, RulesOfTheShippedLanguages) {
  struct Rule {
    const char* locale;
    std::vector<std::uint64_t> numbers;
    const char* category;
  };
  // The numbers sit on the edges of the rules. In Russian 21 is "one" and 22 "few", but 11, 12, 14
  // and 111 are "many". Arabic looks at the last two digits: 103 is "few", 111 "many", 102
  // "other". Plain "pt" goes with "pt-BR", where two million is "other"; "pt-PT" and "pt-AO" give
  // "many" for it. French 1000001 is "other", since "many" needs a whole multiple of a million.
  const std::vector<Rule> rules = {
      {"ru", {1, 21, 101}, "one"},
      {"ru", {2, 3, 4, 22}, "few"},
      {"ru", {0, 5, 11, 12, 14, 111}, "many"},
      {"uk", {31}, "one"},
      {"ar", {0}, "zero"},
      {"ar", {1}, "one"},
      {"ar", {2}, "two"},
      {"ar", {3, 10, 103}, "few"},
      {"ar", {11, 99, 111}, "many"},
      {"ar", {100, 101, 102}, "other"},
      {"pt-BR", {0, 1}, "one"},
      {"pt-BR", {2000000}, "other"},
      {"pt", {1000000}, "other"},
      {"pt-PT", {2000000}, "many"},
      {"pt-AO", {2000000}, "many"},
      {"pt-PT", {0, 2}, "other"},
      {"es", {2000000}, "many"},
      {"it", {2000000}, "many"},
      {"es", {0}, "other"},
      {"fr", {0, 1}, "one"},
      {"fr", {2000000}, "many"},
      {"fr", {2, 1000001}, "other"},
      {"hi", {0, 1}, "one"},
      {"fa", {2}, "other"},
      {"pl", {1}, "one"},
      {"pl", {2, 24}, "few"},
      {"pl", {0, 5, 12, 21}, "many"},
      {"cs", {2, 4}, "few"},
      {"cs", {0, 5}, "other"},
      {"ro", {0, 2, 19, 102, 119}, "few"},
      {"ro", {1}, "one"},
      {"ro", {20, 101}, "other"},
      {"he", {1}, "one"},
      {"he", {2}, "two"},
      {"he", {0, 3, 20}, "other"},
      {"ja", {1}, "other"},
      {"zh-Hant", {1}, "other"},
      {"en", {1}, "one"},
      {"en-GB", {0, 2}, "other"},
      {"qps-ploc", {1}, "one"},
      {"qps-plocm", {2}, "other"},
      {"fil", {1}, "one"},   // not two characters: the English rule
      {"fil", {0}, "other"},
      {"RU", {2}, "other"},  // subtags compare exactly
      {"", {1}, "one"},
  };
  for (const Rule& r : rules) {
    // Locale and number are both streamed, because a row holds several numbers and the category
    // alone would not tell which one failed.
    for (std::uint64_t n : r.numbers) EXPECT_EQ(plural_category(r.locale, n), r.category) << r.locale << " " << n;
  }
}

}  // namespace
}  // namespace velkrin::companion
