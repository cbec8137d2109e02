#include "core/stream/annexb.h"

#include <gtest/gtest.h>

#include "core/stream/bit_writer_test_util.h"

namespace velkrin::stream {
namespace {

using velkrin::testing::hex;
using stream::testing::unhex_spaced;

struct SplitCase {
  const char* input;
  bool hevc;
  std::vector<std::pair<const char*, int>> units;  // hex bytes and type
  const char* error;                               // nullptr: success
};

TEST(SplitAnnexb, CutsAtStartCodesOrRefuses) {
  const SplitCase cases[] = {
      {"00000165 88", false, {{"6588", 5}}, nullptr},
      {"00000001 40010c", true, {{"40010c", 32}}, nullptr},
      {"0000000001 67", false, {{"67", 7}}, nullptr},
      {"0000000000000167", false, {{"67", 7}}, nullptr},
      // 3- and 4-byte start codes mixed; zero bytes before a start code belong to
      // no unit, and neither do zeros at the very end.
      {"00000001 6742 000001 68ce 0000000001 65 88 0000", false, {{"6742", 7}, {"68ce", 8}, {"6588", 5}}, nullptr},
      // Zero bytes inside a unit are kept; only trailing ones go.
      {"000001 65 00 00 02 00 03 00 00", false, {{"6500000200 03", 5}}, nullptr},
      {"000001 4201 0101 000001 4401 c0", true, {{"42010101", 33}, {"4401c0", 34}}, nullptr},
      {"01000001 67", false, {}, "bytes before the first start code"},
      {"ff 00000001 67", false, {}, "bytes before the first start code"},
      {"6742001e", false, {}, "no Annex B start code"},
      {"0000", false, {}, "no Annex B start code"},
      {"", false, {}, "no Annex B start code"},
      {"00000000", false, {}, "no Annex B start code"},
      {"000001", false, {}, "empty NAL unit"},
      {"000001 000001 67", false, {}, "empty NAL unit"},
      {"000001 00000001 67", false, {}, "empty NAL unit"},
      {"000001 0000", false, {}, "empty NAL unit"},
      {"000001 80", false, {}, "forbidden_zero_bit set"},
      {"000001 40", true, {}, "empty NAL unit"},
      {"000001 4001 000001 c001", true, {}, "forbidden_zero_bit set"},
      // Units are checked in order: the first failure is the one reported.
      {"000001 80 000001 000001 67", false, {}, "forbidden_zero_bit set"},
      {"000001 67 000001 000001 80", false, {}, "empty NAL unit"},
  };
  for (const auto& c : cases) {
    const Bytes input = unhex_spaced(c.input);
    const auto got = split_annexb(input, c.hevc);
    if (c.error) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), wire::error_new(101, c.error)) << c.input;
      continue;
    }
    ASSERT_TRUE(got) << c.input << ": " << got.error().display();
    ASSERT_EQ(got->size(), c.units.size()) << c.input;
    for (std::size_t i = 0; i < c.units.size(); ++i) {
      std::string want = c.units[i].first;
      std::erase(want, ' ');
      EXPECT_EQ(hex((*got)[i].bytes), want) << c.input << " unit " << i;
      EXPECT_EQ((*got)[i].type, c.units[i].second) << c.input << " unit " << i;
    }
  }
}

TEST(SplitAnnexb, UnitsAreViewsIntoTheInput) {
  const Bytes input = unhex_spaced("0000000167640028000000016868");
  const auto units = split_annexb(input, false);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].bytes.data(), input.data() + 4);
  EXPECT_EQ((*units)[1].bytes.data(), input.data() + 12);
}

// A long run of tiny units stays linear and returns every unit.
TEST(SplitAnnexb, ManySmallUnits) {
  Bytes input;
  for (int i = 0; i < 100000; ++i) append(input, Bytes{0, 0, 1, 9});
  const auto units = split_annexb(input, false);
  ASSERT_TRUE(units);
  EXPECT_EQ(units->size(), 100000u);
  EXPECT_EQ(units->back().type, 9);
}

}  // namespace
}  // namespace velkrin::stream
