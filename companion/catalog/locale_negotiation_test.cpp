/*
 * Checks the path from manifest text through tag matching to the negotiated code. Some tests use
 * the built-in manifest, so a change to the shipped locales shows up here, while others pass short
 * lists to prove that the answer depends on the list given.
 */
#include "companion/catalog/locale_negotiation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velkrin::companion {
namespace {

// Built on first use and shared by the tests that need the real list, so the manifest is parsed
// once for them.
const std::vector<std::string>& shipped() {
  static const std::vector<std::string> codes = available_locales();
  return codes;
}

TEST(AvailableLocales, BuiltInManifestListsTheShippedLocalesInOrder) {
  const std::vector<std::string> want = {"en", "zh-Hans", "zh-Hant", "ja", "ko", "hi", "ar", "fa",
                                         "he", "tr",      "ru",      "uk", "pl", "cs", "hu", "ro",
                                         "el", "de",      "fr",      "es", "pt-BR", "pt-PT", "it", "nl",
                                         "sv", "da",      "nb",      "fi", "id", "th", "vi"};
  EXPECT_EQ(shipped(), want);
}

TEST(AvailableLocales, BrokenManifestsLeaveEnglish) {
  const std::vector<std::string> en = {"en"};
  // Empty and truncated text both fail to parse; the cases after them parse, but lack an object at
  // the top or an array under "locales".
  EXPECT_EQ(available_locales(""), en);
  EXPECT_EQ(available_locales("{\"locales\": "), en);
  EXPECT_EQ(available_locales("[]"), en);
  EXPECT_EQ(available_locales("{\"locales\": {\"code\": \"de\"}}"), en);
  EXPECT_EQ(available_locales("{}"), en);
  // Entries without a string code are skipped; an empty array is kept empty.
  EXPECT_EQ(available_locales(R"({"locales": [{"code": "de"}, {"code": 5}, "fr", {}, {"code": "sv"}]})"),
            (std::vector<std::string>{"de", "sv"}));
  EXPECT_TRUE(available_locales(R"({"locales": []})").empty());
  EXPECT_EQ(locale_code_from_entry(nlohmann::json::parse(R"({"code": "nb"})")), "nb");
  EXPECT_EQ(locale_code_from_entry(nlohmann::json::parse(R"(["nb"])")), std::nullopt);
}

TEST(MatchLocale, TolerantMatching) {
  // Each pair is a tag and the code expected from the shipped list. "fil" must not match "fi",
  // since subtags are compared whole. "qps-ploca" passes by prefix, whereas "qps-mirror" has to
  // match exactly, so "qps-mirrored" finds nothing. The no-break and ideographic spaces show that
  // trimming goes beyond ASCII.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"de_AT", "de"},        {"DE-de", "de"},          {"  de \t", "de"},      {"\u00A0de\u3000", "de"},
      {"en-US", "en"},        {"EN_us", "en"},          {"fil", std::nullopt},  {"", std::nullopt},
      {"   ", std::nullopt},  {"zh-TW", "zh-Hant"},     {"zh-HK", "zh-Hant"},   {"zh-Hant-CN", "zh-Hant"},
      {"zh-mo", "zh-Hant"},   {"zh", "zh-Hans"},        {"zh-CN", "zh-Hans"},   {"zh-SG", "zh-Hans"},
      {"zh_hans", "zh-Hans"}, {"pt", "pt-BR"},          {"pt-br", "pt-BR"},     {"pt-AO", "pt-PT"},
      {"pt-PT", "pt-PT"},     {"no", "nb"},             {"nn", "nb"},           {"nb-NO", "nb"},
      {"nn-NO", "nb"},        {"iw", "he"},             {"in", "id"},           {"iw-IL", "he"},
      {"sr-Latn", std::nullopt},
      {"qps-ploc", "qps-ploc"},  {"qps-ploca", "qps-ploc"}, {"qps-plocm", "qps-plocm"},
      {"QPS_PLOCM", "qps-plocm"}, {"qps-mirror", "qps-plocm"}, {"qps-mirrored", std::nullopt},
  };
  // The tag is printed in brackets so that a failing case with blanks or an empty tag can still be
  // told apart.
  for (const auto& [tag, want] : cases) EXPECT_EQ(match_locale(tag, shipped()), want) << "[" << tag << "]";
  // Pseudo-locales do not depend on the list; everything else does.
  const std::vector<std::string> only_de = {"de"};
  EXPECT_EQ(match_locale("qps-ploc", only_de), "qps-ploc");
  EXPECT_EQ(match_locale("en", only_de), std::nullopt);
  // The tag maps to "zh-Hant", which this list lacks; there is no second attempt with another
  // code.
  EXPECT_EQ(match_locale("zh-TW", only_de), std::nullopt);
}

TEST(FindLocale, IgnoresAsciiCaseAndAnswersAsListed) {
  const std::vector<std::string> list = {"zh-Hant", "DE"};
  // The answer takes its spelling from the list and not from the tag, in both directions of case.
  EXPECT_EQ(find_locale("ZH-HANT", list), "zh-Hant");
  EXPECT_EQ(find_locale("de", list), "DE");
  EXPECT_EQ(find_locale("d", list), std::nullopt);
}

TEST(ZhTraditionalRegion, RecognisesTheRegions) {
  // The last list holds a region alone: the check looks at all positions and does not need "zh" in
  // front.
  const std::vector<std::string_view> tw = {"zh", "tw"}, cn = {"zh", "cn"}, mo = {"mo"};
  EXPECT_TRUE(zh_traditional_region(tw));
  EXPECT_TRUE(zh_traditional_region(mo));
  EXPECT_FALSE(zh_traditional_region(cn));
}

TEST(NegotiateLocale, SavedChoiceThenSystemThenEnglish) {
  const std::vector<std::string> system = {"en-GB", "de-DE"};
  const std::vector<std::string> swedish = {"sv-SE"};
  const std::vector<std::string> none;
  const std::vector<std::string> unknown_first = {"xx", "fil", "uk-UA", "de"};
  EXPECT_EQ(negotiate_locale("fr", system), "fr");
  EXPECT_EQ(negotiate_locale("xx", system), "en");  // en-GB matches before de-DE
  EXPECT_EQ(negotiate_locale(std::nullopt, swedish), "sv");
  EXPECT_EQ(negotiate_locale(std::nullopt, none), "en");
  // An empty saved tag is present but matches nothing, so the system list decides. "xx" and "fil"
  // are passed over, and "uk-UA" wins through its primary subtag before "de" is reached.
  EXPECT_EQ(negotiate_locale("", unknown_first), "uk");
  EXPECT_EQ(negotiate_locale("qps-plocm", swedish), "qps-plocm");
  // A broken manifest leaves only English to choose.
  const std::vector<std::string> en = available_locales("not json");
  // Neither "de" nor "sv-SE" is in the list, so this "en" is the final fallback and not a match.
  EXPECT_EQ(negotiate_locale("de", swedish, en), "en");
  EXPECT_EQ(negotiate_locale("qps-ploc", swedish, en), "qps-ploc");
}

}  // namespace
}  // namespace velkrin::companion
