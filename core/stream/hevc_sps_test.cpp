/*
 * Checks the HEVC SPS parser against units built from HevcSpsFields and against streams encoded
 * with libx265. The built units cover window arithmetic, sub-layer skipping, range limits and
 * truncation, with expected sizes worked out by hand. The encoded streams are split into units and
 * the parsed SPS is compared with what ffprobe reports; these tests are skipped without ffmpeg or
 * ffprobe.
 */
#include "core/stream/hevc_sps.h"

#include <gtest/gtest.h>

#include <map>

#include "core/stream/annexb.h"
#include "core/stream/bit_writer_test_util.h"
#include "core/stream/encoded_stream_test_util.h"
#include "core/stream/sps_builder_test_util.h"
#include "core/testing/test_util.h"

namespace velkrin::stream {
namespace {

using stream::testing::BitWriter;
using stream::testing::hevc_sps;
using stream::testing::HevcSpsFields;
using stream::testing::unhex_spaced;

using stream::testing::kMaxUe;
const wire::ProtocolError kTooMuchWindow = wire::error_new(101, "sps: conformance window larger than the picture");
const wire::ProtocolError kHevcOutOfBits = wire::error_new(101, "rbsp: out of bits");

// Reports a failed parse and hands back a zeroed result, so the caller can go on to its comparison
// without touching a missing value.
HevcSpsInfo parse_hevc_ok(const Bytes& nal) {
  auto got = parse_hevc_sps(nal);
  EXPECT_TRUE(got) << got.error().display();
  return got.value_or(HevcSpsInfo{});
}

TEST(ParseHevcSps, SizeProfileAndLevel) {
  HevcSpsFields f;
  EXPECT_EQ(parse_hevc_ok(hevc_sps(f)), (HevcSpsInfo{1280, 720, 1, 93}));

  // Eight luma rows cut at the bottom of a 4:2:0 picture: an offset of 4.
  f.pic_width = 1920;
  f.pic_height = 1088;
  f.window = {{0, 0, 0, 4}};
  f.profile_idc = 2;
  f.level_idc = 123;
  EXPECT_EQ(parse_hevc_ok(hevc_sps(f)), (HevcSpsInfo{1920, 1080, 2, 123}));
}

// Offsets 1 + 2 and 3 + 4 remove 3 and 7 units from 1280 x 720. In 4:2:0 both units are 2, giving
// 1274 x 706; in 4:2:2 only the horizontal one is, giving 1274 x 713.
TEST(ParseHevcSps, WindowUnitsFollowChromaFormat) {
  const std::pair<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
      {0, {1277, 713}}, {1, {1274, 706}}, {2, {1274, 713}}, {3, {1277, 713}}};
  for (const auto& [chroma, size] : cases) {
    HevcSpsFields f;
    f.chroma_format_idc = chroma;
    f.window = {{1, 2, 3, 4}};
    const auto got = parse_hevc_ok(hevc_sps(f));
    EXPECT_EQ(got.width, size.first) << chroma;
    EXPECT_EQ(got.height, size.second) << chroma;
  }
}

// Sub-layer profile and level fields are skipped by their flags; the general
// profile and level and everything after come out right for every layout.
TEST(ParseHevcSps, SubLayersAreSkipped) {
  for (std::uint8_t max = 0; max < 8; ++max) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      HevcSpsFields f;
      f.max_sub_layers_minus1 = max;
      for (int i = 0; i < max; ++i) {
        // Bit 0 stands for the profile flag and bit 1 for the level flag. Over the four patterns
        // each sub-layer position sees all four combinations, so both skips are tried alone,
        // together and not at all.
        const int bits = (pattern + i) % 4;
        f.sub_layers.push_back({(bits & 1) != 0, (bits & 2) != 0});
      }
      // The size varies with the layout, so a result cannot match by being the same constant each
      // time. The window takes 2 off each dimension, hence 998 and 498.
      f.pic_width = 1000 + max;
      f.pic_height = 500 + static_cast<unsigned>(pattern);
      f.window = {{1, 0, 0, 1}};
      EXPECT_EQ(parse_hevc_ok(hevc_sps(f)), (HevcSpsInfo{998u + max, 498u + static_cast<unsigned>(pattern), 1, 93}))
          << int(max) << "/" << pattern;
    }
  }
}

TEST(ParseHevcSps, RangeChecks) {
  const stream::testing::LimitedField<HevcSpsFields> fields[] = {
      {"sps id", 15, [](HevcSpsFields& f, std::uint64_t v) { f.sps_id = v; }},
      {"chroma_format_idc", 3, [](HevcSpsFields& f, std::uint64_t v) { f.chroma_format_idc = v; }},
      {"pic_width", 16888, [](HevcSpsFields& f, std::uint64_t v) { f.pic_width = v; }},
      {"pic_height", 16888, [](HevcSpsFields& f, std::uint64_t v) { f.pic_height = v; }},
  };
  stream::testing::expect_limits_checked<HevcSpsFields>(fields, hevc_sps,
                                                        [](const Bytes& nal) { return parse_hevc_sps(nal); });
  // The limits themselves must come through unchanged, not merely be accepted.
  HevcSpsFields big;
  big.pic_width = 16888;
  big.pic_height = 16888;
  EXPECT_EQ(parse_hevc_ok(hevc_sps(big)), (HevcSpsInfo{16888, 16888, 1, 93}));

  // 32 leading zeros where the sps id should be: after 4 + 3 + 1 + 96 bits.
  BitWriter w;
  // Spells out the fixed fields by hand: one temporal layer, profile 1 and level 0x5D = 93, 104
  // bits in all, so the next bit read belongs to the sps id.
  w.bits(0x01, 8).bits(0x01, 8).bits(0x60000000, 32).bits(0x90000000, 32).bits(0x0000005D, 24);
  w.zeros(32).bit(true).zeros(32).trailing();
  EXPECT_EQ(parse_hevc_sps(stream::testing::make_nal({0x42, 0x01}, w.bytes())).error(),
            wire::error_new(101, "rbsp: ue too long"));
}

// The window may take all but one unit: 2 x 639 = 1278 columns leaves 2, while 2 x (320 + 320) =
// 1280 leaves none and is refused. For 4:2:2 the vertical unit is 1, so it takes an offset of 720
// to use up the height.
TEST(ParseHevcSps, WindowNeverWrapsAround) {
  struct Case {
    std::uint64_t chroma;
    std::array<std::uint64_t, 4> window;
    bool ok;
  };
  // 1280 x 720.
  const Case cases[] = {
      {1, {639, 0, 0, 0}, true},
      {1, {320, 320, 0, 0}, false},
      {1, {0, 0, 359, 0}, true},
      {1, {0, 0, 0, 360}, false},
      {3, {0, 1279, 0, 0}, true},
      {3, {0, 1280, 0, 0}, false},
      {2, {0, 0, 0, 720}, false},
      {1, {kMaxUe, kMaxUe, 0, 0}, false},
      {1, {0, 0, kMaxUe, kMaxUe}, false},
      {1, {0x80000000ull, 0, 0, 0}, false},                   // 2 x 2^31 wraps to 0 in 32 bits
      {0, {0x7FFFFFFFull, 0x7FFFFFFFull + 2, 0, 0}, false},  // the sum wraps to 0
  };
  for (const auto& c : cases) {
    HevcSpsFields f;
    f.chroma_format_idc = c.chroma;
    f.window = c.window;
    const auto got = parse_hevc_sps(hevc_sps(f));
    if (c.ok) {
      EXPECT_TRUE(got) << c.window[0] << "," << c.window[1] << "," << c.window[2] << "," << c.window[3];
    } else {
      ASSERT_FALSE(got) << got->width << "x" << got->height;
      EXPECT_EQ(got.error(), kTooMuchWindow);
    }
  }
}

// 42 01 01 has the right type but is a byte short, and the H.264 header 67 reads as type 51 here.
// The last unit is long enough but ends inside the profile fields.
TEST(ParseHevcSps, RefusesWhatIsNoSps) {
  const wire::ProtocolError not_sps = wire::error_new(101, "not an HEVC SPS");
  EXPECT_EQ(parse_hevc_sps(unhex_spaced("42 01 01")).error(), not_sps);
  EXPECT_EQ(parse_hevc_sps({}).error(), not_sps);
  EXPECT_EQ(parse_hevc_sps(unhex_spaced("44 01 c1 72 b4 62")).error(), not_sps);  // a PPS
  EXPECT_EQ(parse_hevc_sps(unhex_spaced("40 01 0c 01 ff ff")).error(), not_sps);  // a VPS
  EXPECT_EQ(parse_hevc_sps(unhex_spaced("67 64 00 1f ac d9")).error(), not_sps);  // an H.264 SPS
  EXPECT_EQ(parse_hevc_sps(unhex_spaced("42 01 01 01")).error(), kHevcOutOfBits);
}

TEST(ParseHevcSps, TruncatedInput) {
  HevcSpsFields f;
  f.max_sub_layers_minus1 = 2;
  f.sub_layers = {{true, true}, {false, true}};
  f.window = {{0, 5, 0, 100}};
  const Bytes nal = hevc_sps(f);
  const HevcSpsInfo full = parse_hevc_ok(nal);
  // The shortest sufficient length is found by running, not computed: once one cut passes, every
  // longer one must pass with the same answer. The final check makes sure the success branch was
  // reached.
  bool seen_ok = false;
  for (std::size_t len = 0; len <= nal.size(); ++len) {
    const auto got = parse_hevc_sps(Bytes(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(len)));
    if (len < 4) {
      EXPECT_EQ(got.error(), wire::error_new(101, "not an HEVC SPS")) << len;
    } else if (got) {
      EXPECT_EQ(*got, full) << len;
      seen_ok = true;
    } else {
      EXPECT_FALSE(seen_ok) << "a longer cut failed after a shorter one passed: " << len;
      EXPECT_EQ(got.error(), kHevcOutOfBits) << len;
    }
  }
  EXPECT_TRUE(seen_ok);
}

struct HevcStreamCase {
  const char* name;
  const char* size;
  const char* args;
};

// Odd sizes are used only where the chroma format allows them: both ways in 4:4:4 and gray, the
// height alone in 4:2:2. The temporal layers case asks the encoder for a stream with sub-layers.
const HevcStreamCase kRealHevcStreams[] = {
    {"MainOddSize", "322x242", "-pix_fmt yuv420p"},
    {"Main1080p", "1920x1080", "-pix_fmt yuv420p -preset ultrafast"},
    {"Rext444OddSize", "321x241", "-pix_fmt yuv444p"},
    {"Rext422OddHeight", "322x241", "-pix_fmt yuv422p10le"},
    {"MonochromeOddSize", "321x243", "-pix_fmt gray"},
    {"TemporalLayers", "322x242", "-pix_fmt yuv420p -x265-params temporal-layers=1:log-level=error"},
};

const std::map<std::string, std::uint8_t> kHevcProfileByName = {
    {"Main", 1}, {"Main 10", 2}, {"Main Still Picture", 3}, {"Rext", 4}};

class RealHevcStream : public ::testing::TestWithParam<HevcStreamCase> {};

// A missing tool skips the test, but an ffmpeg without libx265 fails it.
TEST_P(RealHevcStream, AgreesWithFfprobe) {
  VELKRIN_SKIP_WITHOUT_TOOL("ffmpeg");
  VELKRIN_SKIP_WITHOUT_TOOL("ffprobe");
  const HevcStreamCase& s = GetParam();
  stream::testing::TempDir dir;
  const auto file = dir.path() / "video.hevc";
  std::string args = std::string(s.args) + " -c:v libx265";
  // A case that brings its own -x265-params already sets the log level there; a second option of
  // that name would replace the first and lose its settings.
  if (args.find("-x265-params") == std::string::npos) args += " -x265-params log-level=error";
  ASSERT_TRUE(stream::testing::encode_test_pattern(file, s.size, args)) << "ffmpeg with libx265 is required";
  const auto probe = stream::testing::ffprobe(file);
  ASSERT_TRUE(probe) << "ffprobe is required";
  const auto data = stream::testing::read_all(file);
  ASSERT_TRUE(data);

  const auto units = split_annexb(*data, true);
  ASSERT_TRUE(units) << units.error().display();
  // Guards the three fixed indexes below. The stream is expected to open with VPS, SPS and PPS in
  // that order, so the SPS is taken by position.
  ASSERT_GE(units->size(), 3u);
  EXPECT_EQ((*units)[0].type, kHevcNalVps);
  EXPECT_EQ((*units)[1].type, kHevcNalSps);
  EXPECT_EQ((*units)[2].type, kHevcNalPps);

  const auto info = parse_hevc_sps((*units)[1].bytes);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->width, probe->width);
  EXPECT_EQ(info->height, probe->height);
  EXPECT_EQ(info->level_idc, probe->level);
  // Looked up before at(), which would throw, so that an unlisted profile fails with its name
  // printed.
  ASSERT_TRUE(kHevcProfileByName.contains(probe->profile)) << probe->profile;
  EXPECT_EQ(info->profile_idc, kHevcProfileByName.at(probe->profile));
}

INSTANTIATE_TEST_SUITE_P(Libx265, RealHevcStream, ::testing::ValuesIn(kRealHevcStreams),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkrin::stream
