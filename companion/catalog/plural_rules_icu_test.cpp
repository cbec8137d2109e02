// The plural rules checked against ICU's, which carry the CLDR data. Our
// rules differ from CLDR on purpose in two places, listed in known_difference.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <memory>
#include <string>
#include <vector>

#include "companion/catalog/locale_negotiation.h"
#include "companion/catalog/message_format.h"

namespace velkrin::companion {
namespace {

// Romanian: CLDR puts 101, 201, ... (n % 100 == 1, n != 1) in "few"; we
// keep them in "other". Portuguese as written in Brazil: CLDR has "many" for
// non-zero multiples of a million; we say "other" (European Portuguese keeps
// "many").
bool known_difference(const std::string& code, std::uint64_t n) {
  if (code == "ro") return n != 1 && n % 100 == 1;
  if (code == "pt-BR") return n != 0 && n % 1000000 == 0;
  return false;
}

std::vector<std::uint64_t> sample_numbers() {
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t n = 0; n <= 2100; ++n) numbers.push_back(n);
  for (std::uint64_t base : {10000ULL, 100000ULL, 1000000ULL, 2000000ULL, 7000000ULL, 1000000000ULL,
                             123000000ULL, 4503599627000000ULL}) {
    for (std::uint64_t d : {0ULL, 1ULL, 2ULL, 3ULL, 5ULL, 11ULL, 12ULL, 21ULL, 22ULL, 101ULL}) numbers.push_back(base + d);
  }
  return numbers;
}

TEST(PluralRulesIcu, EveryShippedLocaleAgreesWithCldrExceptTheKnownDifferences) {
  const std::vector<std::string> codes = available_locales();
  ASSERT_EQ(codes.size(), 31u);
  const std::vector<std::uint64_t> numbers = sample_numbers();
  int differences = 0;
  for (const std::string& code : codes) {
    std::string icu_id = code;
    for (char& c : icu_id) c = c == '-' ? '_' : c;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(icu_id.c_str()), status));
    ASSERT_TRUE(U_SUCCESS(status)) << code;
    for (std::uint64_t n : numbers) {
      std::string cldr;
      rules->select(static_cast<double>(n)).toUTF8String(cldr);
      const std::string ours(plural_category(code, n));
      if (known_difference(code, n)) {
        EXPECT_NE(ours, cldr) << code << " " << n << ": the listed difference no longer holds";
        ++differences;
      } else {
        EXPECT_EQ(ours, cldr) << code << " " << n;
      }
    }
  }
  EXPECT_GT(differences, 0);
}

}  // namespace
}  // namespace velkrin::companion
