/*
 * Checks the H.264 SPS parser, its range helper and the codec string in two ways. The synthetic
 * cases fill an H264SpsFields, let h264_sps turn it into a unit and compare the result with sizes
 * worked out by hand; the cropping offsets are the last thing parsed, so a wrong size can also
 * reveal an earlier field read with the wrong length. The parameterised tests encode streams with
 * ffmpeg and take ffprobe's answer as the reference, first on the stream as encoded and then with
 * scaling lists spliced into its SPS. Those tests are skipped when either tool is absent.
 */
#include "core/stream/h264_sps.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "core/stream/annexb.h"
#include "core/stream/bit_writer_test_util.h"
#include "core/stream/encoded_stream_test_util.h"
#include "core/stream/rbsp_reader.h"
#include "core/stream/sps_builder_test_util.h"
#include "core/testing/test_util.h"

namespace velkrin::stream {
namespace {

using stream::testing::BitWriter;
using stream::testing::H264SpsFields;
using stream::testing::h264_sps;
using stream::testing::unhex_spaced;

using stream::testing::kMaxUe;

// Builds the whole error, code and text, so the tests compare both and a changed field name counts
// as a failure.
wire::ProtocolError range_error(const std::string& name) { return wire::error_new(101, "sps: " + name + " out of range"); }
const wire::ProtocolError kTooMuchCrop = wire::error_new(101, "sps: cropping larger than the picture");
const wire::ProtocolError kSpsOutOfBits = wire::error_new(101, "rbsp: out of bits");

// A failed parse is recorded without stopping the test, and the zeroed value returned in its place
// keeps the caller from reading a result that does not exist. The caller's own comparison then
// normally fails too.
H264SpsInfo parse_ok(const Bytes& nal) {
  auto got = parse_h264_sps(nal);
  EXPECT_TRUE(got) << got.error().display();
  return got.value_or(H264SpsInfo{});
}

// The limit is inclusive, so 31 of 31 passes and 32 fails. The last pair sits at the top of the
// 32-bit range, where a signed comparison or a "max + 1" test could go wrong.
TEST(CheckSpsRange, NamesTheField) {
  EXPECT_EQ(check_sps_range(31, 31, "sps id").value(), 31u);
  EXPECT_EQ(check_sps_range(0, 0, "x").value(), 0u);
  EXPECT_EQ(check_sps_range(32, 31, "sps id").error(), range_error("sps id"));
  EXPECT_EQ(check_sps_range(0xFFFFFFFFu, 0xFFFFFFFEu, "w").error().display(),
            "protocol error MalformedFrame: sps: w out of range");
}

// The header byte 67 is left out of the string and bytes after the fourth are ignored. Level 0A
// must keep its leading zero, since the string has a fixed two digits per byte.
TEST(CodecString, ProfileConstraintAndLevelInLowerCaseHex) {
  EXPECT_EQ(codec_string_from_sps(unhex_spaced("67 64 00 1F")), "avc1.64001f");
  EXPECT_EQ(codec_string_from_sps(unhex_spaced("67 42 C0 0A AC D9")), "avc1.42c00a");
  EXPECT_EQ(codec_string_from_sps(unhex_spaced("67 64 00")), std::nullopt);
  EXPECT_EQ(codec_string_from_sps({}), std::nullopt);
}

TEST(ParseH264Sps, SizeProfileAndLevel) {
  H264SpsFields f;
  // Sizes are stored as 16-pixel macroblocks minus one: (119 + 1) x 16 = 1920 and (67 + 1) x 16 =
  // 1088. The bottom offset of 4 counts in units of 2 rows for 4:2:0, so 8 rows go and 1080
  // remain.
  f.width_mbs_minus1 = 119;
  f.height_map_units_minus1 = 67;
  f.crop = {{0, 0, 0, 4}};
  f.level_idc = 40;
  EXPECT_EQ(parse_ok(h264_sps(f)), (H264SpsInfo{1920, 1080, 100, 40}));

  // Profiles without the chroma syntax: 4:2:0 implied, crop units of 2.
  for (const std::uint8_t profile : {66, 77, 88}) {
    H264SpsFields b;
    b.profile_idc = profile;
    b.constraint_flags = 0xC0;
    b.level_idc = 30;
    // If the parser took 4:4:4 from anywhere, the crop unit would be 1 and the size 319 x 239. The
    // implied 4:2:0 gives 320 - 2 = 318 and 240 - 2 = 238.
    b.chroma_format_idc = 3;  // not written for these profiles
    b.crop = {{1, 0, 0, 1}};
    EXPECT_EQ(parse_ok(h264_sps(b)), (H264SpsInfo{318, 238, profile, 30})) << int(profile);
  }

  // The largest picture the range checks let through, interlaced.
  H264SpsFields big;
  // 1024 macroblocks across give 16384. A map unit covers two macroblock rows when frame_mbs_only
  // is off, so the height is 1024 x 16 x 2 = 32768.
  big.width_mbs_minus1 = 1023;
  big.height_map_units_minus1 = 1023;
  big.frame_mbs_only = false;
  EXPECT_EQ(parse_ok(h264_sps(big)), (H264SpsInfo{16384, 32768, 100, 31}));

  // A header with another nal_ref_idc is still an SPS.
  Bytes other_ref = h264_sps(f);
  // 0x27 and 0x67 share the low five bits, type 7; only the two nal_ref_idc bits above them
  // differ, 1 against 3.
  other_ref[0] = 0x27;
  EXPECT_EQ(parse_ok(other_ref).width, 1920u);
}

// The profiles whose SPS carries chroma format, bit depths and scaling lists;
// any other profile implies 4:2:0 and carries none of them.
TEST(ParseH264Sps, ChromaSyntaxByProfile) {
  // All 256 profile values are tried, so a profile missing from the parser's set or wrongly added
  // to it is caught. With 4:2:2 written, the vertical crop unit is 1 and the height 240 - 2 = 238;
  // with 4:2:0 implied it is 2 and the height 236. The width is 320 - 4 = 316 in both cases.
  for (int p = 0; p < 256; ++p) {
    H264SpsFields f;
    f.profile_idc = static_cast<std::uint8_t>(p);
    f.chroma_format_idc = 2;
    f.bit_depth_luma_minus8 = 2;
    // Deltas of 1 never bring the running value back to 0, so each list is written at full length:
    // six of 16 entries, then two of 64.
    f.scaling_lists.assign(6, std::vector<std::int64_t>(16, 1));
    f.scaling_lists.resize(8, std::vector<std::int64_t>(64, 1));
    f.crop = {{1, 1, 1, 1}};
    const bool carries = stream::testing::h264_has_chroma_syntax(f.profile_idc);
    EXPECT_EQ(parse_ok(h264_sps(f)), (H264SpsInfo{316, carries ? 238u : 236u, f.profile_idc, 31})) << p;
  }
}

TEST(ParseH264Sps, RemovesEmulationPreventionBytes) {
  H264SpsFields f;
  // Profile, flags and level become 00 00 01, which may not appear inside a unit, so a 03 is
  // inserted before the 01. A parser that read the raw bytes would report level 3 instead of 1;
  // the check on the first five bytes makes sure the case really contains the escape.
  f.profile_idc = 0;
  f.constraint_flags = 0;
  f.level_idc = 1;
  const Bytes nal = h264_sps(f);
  ASSERT_EQ(velkrin::testing::hex(ByteView(nal).first(5)), "6700000301");
  EXPECT_EQ(parse_ok(nal), (H264SpsInfo{320, 240, 0, 1}));
}

// The first unit has the right type but is one byte short of the minimum, and the empty unit must
// be refused before its header is looked at. 68 is a PPS (type 8) and 65 an IDR slice (type 5).
TEST(ParseH264Sps, RefusesWhatIsNoSps) {
  const wire::ProtocolError not_sps = wire::error_new(101, "not an H.264 SPS");
  EXPECT_EQ(parse_h264_sps(unhex_spaced("67 64 00")).error(), not_sps);
  EXPECT_EQ(parse_h264_sps({}).error(), not_sps);
  EXPECT_EQ(parse_h264_sps(unhex_spaced("68 ee 3c 80")).error(), not_sps);
  EXPECT_EQ(parse_h264_sps(unhex_spaced("65 88 84 00")).error(), not_sps);
  // Four bytes of SPS but nothing after the level.
  EXPECT_EQ(parse_h264_sps(unhex_spaced("67 64 00 1f")).error(), kSpsOutOfBits);
}

// Each range-checked field passes at its limit and fails one above it; a
// huge Exp-Golomb value fails the same way, and an over-long code fails as such.
TEST(ParseH264Sps, RangeChecks) {
  // Each entry pairs the name used in the error text with the largest accepted value and a setter
  // that puts a value into otherwise valid fields. The limits apply to the coded values, so a
  // width limit of 1023 stands for 1024 macroblocks.
  const stream::testing::LimitedField<H264SpsFields> fields[] = {
      {"sps id", 31, [](H264SpsFields& f, std::uint64_t v) { f.sps_id = v; }},
      {"chroma_format_idc", 3, [](H264SpsFields& f, std::uint64_t v) { f.chroma_format_idc = v; }},
      {"bit_depth_luma", 6, [](H264SpsFields& f, std::uint64_t v) { f.bit_depth_luma_minus8 = v; }},
      {"bit_depth_chroma", 6, [](H264SpsFields& f, std::uint64_t v) { f.bit_depth_chroma_minus8 = v; }},
      {"log2_max_frame_num", 12, [](H264SpsFields& f, std::uint64_t v) { f.log2_max_frame_num_minus4 = v; }},
      {"pic_order_cnt_type", 2, [](H264SpsFields& f, std::uint64_t v) { f.pic_order_cnt_type = v; }},
      {"log2_max_poc_lsb", 12, [](H264SpsFields& f, std::uint64_t v) { f.log2_max_poc_lsb_minus4 = v; }},
      {"num_ref_frames_in_poc_cycle", 255,
       [](H264SpsFields& f, std::uint64_t v) {
         // The cycle exists only in type 1, so the setter must switch the type as well; otherwise
         // the length would not reach the parser.
         f.pic_order_cnt_type = 1;
         f.poc_cycle.assign(v, -1);
       },
       false},  // the cycle length also sizes what follows
      {"max_num_ref_frames", 32, [](H264SpsFields& f, std::uint64_t v) { f.max_num_ref_frames = v; }},
      {"pic_width_in_mbs", 1023, [](H264SpsFields& f, std::uint64_t v) { f.width_mbs_minus1 = v; }},
      {"pic_height_in_map_units", 1023, [](H264SpsFields& f, std::uint64_t v) { f.height_map_units_minus1 = v; }},
  };
  stream::testing::expect_limits_checked<H264SpsFields>(fields, h264_sps,
                                                        [](const Bytes& nal) { return parse_h264_sps(nal); });

  // 32 leading zeros where the sps id should be.
  BitWriter w;
  // The 24 bits are profile 100, no constraint flags and level 40. A code with 31 leading zeros
  // ends at 2^32 - 2, so 32 zeros is the first length refused. The bits after them complete the
  // code, which keeps the error from being "out of bits".
  w.bits(0x640028, 24).zeros(32).bit(true).zeros(32).trailing();
  EXPECT_EQ(parse_h264_sps(stream::testing::make_nal({0x67}, w.bytes())).error(),
            wire::error_new(101, "rbsp: ue too long"));
}

// The horizontal offsets add up to 3 and the vertical ones to 7. For 4:2:0 that removes 3 x 2 = 6
// columns and 7 x 2 = 14 rows, giving 314 x 226; field coding doubles both the coded rows and the
// vertical unit, so 480 - 28 = 452.
TEST(ParseH264Sps, CropUnitsFollowChromaFormatAndFieldCoding) {
  struct Case {
    std::uint64_t chroma;
    bool frame_mbs_only;
    std::uint32_t width, height;  // for crop left 1, right 2, top 3, bottom 4
  };
  // 320 x 240 coded (x 2 rows per map unit when field coded: 480).
  const Case cases[] = {
      {0, true, 317, 233},  {0, false, 317, 466},
      {1, true, 314, 226},  {1, false, 314, 452},
      {2, true, 314, 233},  {2, false, 314, 466},
      {3, true, 317, 233},  {3, false, 317, 466},
  };
  for (const auto& c : cases) {
    H264SpsFields f;
    // Profile 244 carries the chroma syntax, so the chosen format is really written instead of
    // being implied.
    f.profile_idc = 244;
    f.chroma_format_idc = c.chroma;
    f.frame_mbs_only = c.frame_mbs_only;
    f.crop = {{1, 2, 3, 4}};
    EXPECT_EQ(parse_ok(h264_sps(f)), (H264SpsInfo{c.width, c.height, 244, 31}))
        << "chroma " << c.chroma << " frame_mbs_only " << c.frame_mbs_only;
  }
  // Separate colour planes: still one pixel across.
  H264SpsFields planes;
  // The plane flag is an extra bit present only for chroma format 3. If it were not consumed, the
  // fields after it would be read one bit out of place.
  planes.profile_idc = 244;
  planes.chroma_format_idc = 3;
  planes.separate_colour_plane = true;
  planes.crop = {{1, 0, 0, 1}};
  EXPECT_EQ(parse_ok(h264_sps(planes)), (H264SpsInfo{319, 239, 244, 31}));
}

// Cropping must leave at least one pixel each way: 319 of 320 columns may go, but 319 + 1 may not.
// The large offsets add or multiply to exactly 2^32, for example 2 x 0x80000000, or 0x7FFFFFFF +
// 0x80000001. In 32 bits these become 0 and the picture would pass as uncropped.
TEST(ParseH264Sps, CroppingNeverWrapsAround) {
  struct Case {
    std::uint64_t chroma;
    std::array<std::uint64_t, 4> crop;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // nullopt: refused
  };
  // 320 x 240 coded.
  const Case cases[] = {
      {3, {319, 0, 0, 0}, std::pair{1u, 240u}},
      {3, {319, 1, 0, 0}, std::nullopt},
      {3, {0, 0, 0, 239}, std::pair{320u, 1u}},
      {1, {0, 0, 120, 0}, std::nullopt},  // crop equal to the height
      {1, {0, 0, 119, 0}, std::pair{320u, 2u}},
      {1, {0, 0, 60, 60}, std::nullopt},
      {1, {kMaxUe, kMaxUe, 0, 0}, std::nullopt},
      {1, {0, 0, kMaxUe, kMaxUe}, std::nullopt},
      // Sums and products that would wrap to small numbers in 32 bits.
      {3, {0x80000000ull, 0x80000000ull, 0, 0}, std::nullopt},
      {1, {0x80000000ull, 0, 0, 0}, std::nullopt},
      {1, {0, 0, 0x80000000ull, 0}, std::nullopt},
      {1, {0, 0, 0x7FFFFFFFull, 0x7FFFFFFFull + 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    H264SpsFields f;
    f.chroma_format_idc = c.chroma;
    f.crop = c.crop;
    const auto got = parse_h264_sps(h264_sps(f));
    if (c.size) {
      ASSERT_TRUE(got) << c.crop[0] << "," << c.crop[1] << "," << c.crop[2] << "," << c.crop[3];
      EXPECT_EQ(got->width, c.size->first);
      EXPECT_EQ(got->height, c.size->second);
    } else {
      // An unexpected success prints the size it produced, which shows what the arithmetic made of
      // the offsets.
      ASSERT_FALSE(got) << got->width << "x" << got->height;
      EXPECT_EQ(got.error(), kTooMuchCrop) << c.crop[0] << "," << c.crop[1] << "," << c.crop[2] << "," << c.crop[3];
    }
  }
}

TEST(ParseH264Sps, PictureOrderCountTypes) {
  H264SpsFields one;
  one.pic_order_cnt_type = 1;
  // 255 is the longest cycle accepted, and the two end values are the widest signed codes:
  // -0x7FFFFFFF is stored as the unsigned code 2^32 - 2. The bottom offset that follows takes 2
  // rows off 240, so 238 confirms the whole cycle was consumed.
  one.poc_cycle.assign(255, 0);
  one.poc_cycle.front() = -0x7FFFFFFF;
  one.poc_cycle.back() = 0x7FFFFFFF;
  one.crop = {{0, 0, 0, 1}};
  EXPECT_EQ(parse_ok(h264_sps(one)), (H264SpsInfo{320, 238, 100, 31}));

  // Type 2 has no fields of its own. The 99 is over the limit of 12 for this field, so it would be
  // refused if it did reach the parser.
  H264SpsFields two;
  two.pic_order_cnt_type = 2;
  two.log2_max_poc_lsb_minus4 = 99;  // not written for type 2
  EXPECT_EQ(parse_ok(h264_sps(two)), (H264SpsInfo{320, 240, 100, 31}));
}

// The scaling-list walk reads exactly the deltas a list holds: until the
// running value reaches 0 (mod 256) or the list is full.
TEST(ParseH264Sps, ScalingListsInTheSps) {
  using List = std::optional<std::vector<std::int64_t>>;
  // The running value starts at 8 and climbs to 24, so all 16 deltas are present.
  const std::vector<std::int64_t> sixteen(16, 1);
  const std::vector<std::int64_t> sixty_four(64, 1);  // 9 to 72
  std::vector<std::int64_t> wrap_then_full(64, 0);
  wrap_then_full[0] = -9;  // 8 - 9 = 255 (mod 256), not 0: the walk goes on
  std::vector<std::int64_t> extremes(16, 0);
  extremes[0] = 0x7FFFFFFF;   // (8 + 2^31 - 1) mod 256 = 7
  extremes[1] = -0x7FFFFFFF;  // (7 - 2^31 + 1) mod 256 = 8
  // The short lists end as soon as the value hits 0: -8 does so at once, 248 through 8 + 248 =
  // 256, {8, -16} through 16, and {0, 0, -8} on its third delta. An empty optional stands for a
  // list that is not present. Mixing short, full and absent lists makes one delta too many or too
  // few upset what follows.
  const std::vector<std::vector<List>> layouts = {
      {sixteen, std::nullopt, List{{-8}}, List{{248}}, List{{8, -16}}, sixteen, sixty_four, List{{56, -64}}},
      {List{{0, 0, -8}}, extremes, sixteen, sixteen, sixteen, sixteen, wrap_then_full, sixty_four},
      // 4:4:4 has twelve lists.
      {sixteen, sixteen, sixteen, sixteen, sixteen, sixteen, sixty_four, sixty_four, List{{-8}}, std::nullopt,
       wrap_then_full, sixty_four},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    H264SpsFields f;
    // Twelve lists are only coded for 4:4:4, so the layout's length decides the chroma format. The
    // coded height is (44 + 1) x 16 = 720, and the bottom offset of 3 removes 3 rows in 4:4:4 but
    // 6 in 4:2:0.
    f.chroma_format_idc = layouts[i].size() == 12 ? 3 : 1;
    f.scaling_lists = layouts[i];
    f.width_mbs_minus1 = 79;
    f.height_map_units_minus1 = 44;
    f.crop = {{0, 0, 0, 3}};
    const std::uint32_t height = f.chroma_format_idc == 3 ? 717 : 714;
    EXPECT_EQ(parse_ok(h264_sps(f)), (H264SpsInfo{1280, height, 100, 31})) << "layout " << i;
  }
}

// Every cut of a valid SPS gives an error or, once the cropping offsets are
// in, the full answer; never anything else.
TEST(ParseH264Sps, TruncatedInput) {
  H264SpsFields f;
  f.scaling_lists = {std::vector<std::int64_t>(16, 2), std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt,                     std::nullopt, std::nullopt, std::vector<std::int64_t>(64, 1)};
  f.pic_order_cnt_type = 1;
  f.poc_cycle = {5, -5, 1000};
  f.crop = {{0, 3, 0, 100}};
  const Bytes nal = h264_sps(f);
  const H264SpsInfo full = parse_ok(nal);
  // One header byte plus the RBSP bits rounded up to whole bytes. Emulation-prevention bytes are
  // not counted, so the field values above must not give rise to any; otherwise the first cut
  // expected to pass would be too short.
  const std::size_t needed = 1 + (stream::testing::h264_sps_rbsp(f).size_bits() + 7) / 8;
  for (std::size_t len = 0; len <= nal.size(); ++len) {
    // The cut is copied into a buffer of its own, so the bytes beyond it are not there to be read
    // by mistake. The loop includes the full length as its last case.
    const Bytes cut(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(len));
    const auto got = parse_h264_sps(cut);
    if (len < 4) {
      EXPECT_EQ(got.error(), wire::error_new(101, "not an H.264 SPS")) << len;
    } else if (len < needed) {
      EXPECT_EQ(got.error(), kSpsOutOfBits) << len;
    } else {
      ASSERT_TRUE(got) << len;
      EXPECT_EQ(*got, full) << len;
    }
  }
}

// Real streams made by libx264, checked against ffprobe and against the avcC
// record ffmpeg writes when it puts the stream into MP4.
struct RealStream {
  const char* name;
  const char* size;
  const char* args;
  bool remux = false;  // also compare the codec string with ffmpeg's MP4 avcC
};

// Picture sizes that are no multiple of 16 force the encoder to crop: 322 is coded as 336, so 14
// columns go, an offset of 7 in 4:2:0. Odd sizes appear only where the crop unit is 1 in that
// direction, as in 4:4:4 and gray, or vertically in 4:2:2.
const RealStream kRealStreams[] = {
    {"HighOddSize", "322x242", "-pix_fmt yuv420p -c:v libx264 -profile:v high", true},
    {"ConstrainedBaseline", "176x144", "-pix_fmt yuv420p -c:v libx264 -profile:v baseline", true},
    {"Main31", "640x360", "-pix_fmt yuv420p -c:v libx264 -profile:v main -level 3.1", true},
    {"High444OddSize", "321x241", "-pix_fmt yuv444p -c:v libx264 -profile:v high444"},
    {"High422OddHeight", "322x241", "-pix_fmt yuv422p -c:v libx264 -profile:v high422"},
    {"High10", "322x242", "-pix_fmt yuv420p10le -c:v libx264"},
    {"Monochrome", "321x243", "-pix_fmt gray -c:v libx264"},
    {"CropAllSides", "320x240", "-pix_fmt yuv420p -c:v libx264 -x264-params crop-rect=2,4,6,8"},
    {"CropInterlaced", "322x240",
     "-pix_fmt yuv420p -c:v libx264 -flags +ildct+ilme -x264-params interlaced=1:crop-rect=2,4,6,8"},
};

// ffprobe names profiles; these are their profile_idc values.
const std::map<std::string, std::uint8_t> kProfileByName = {
    {"Baseline", 66},    {"Constrained Baseline", 66},       {"Main", 77},          {"Extended", 88},
    {"High", 100},       {"High 10", 110},                   {"High 4:2:2", 122},   {"High 4:4:4 Predictive", 244},
};

class RealH264Stream : public ::testing::TestWithParam<RealStream> {};

// The returned unit is a copy, but its bytes still point into the buffer that was split, so that
// buffer must outlive it. Gives nothing when the stream has no SPS.
std::optional<NalUnit> first_sps(const std::vector<NalUnit>& units) {
  for (const auto& u : units)
    if (u.type == kH264NalSps) return u;
  return std::nullopt;
}

// Missing tools skip the test, while an ffmpeg without libx264 fails it. The IDR check makes sure
// the file holds real picture data before its SPS is trusted as a sample.
TEST_P(RealH264Stream, AgreesWithFfprobe) {
  VELKRIN_SKIP_WITHOUT_TOOL("ffmpeg");
  VELKRIN_SKIP_WITHOUT_TOOL("ffprobe");
  const RealStream& s = GetParam();
  stream::testing::TempDir dir;
  const auto file = dir.path() / "video.h264";
  ASSERT_TRUE(stream::testing::encode_test_pattern(file, s.size, s.args)) << "ffmpeg with libx264 is required";
  const auto probe = stream::testing::ffprobe(file);
  ASSERT_TRUE(probe) << "ffprobe is required";
  const auto data = stream::testing::read_all(file);
  ASSERT_TRUE(data);

  const auto units = split_annexb(*data, false);
  ASSERT_TRUE(units) << units.error().display();
  const auto sps = first_sps(*units);
  ASSERT_TRUE(sps);
  bool has_idr = false;
  for (const auto& u : *units) has_idr |= u.type == 5;
  EXPECT_TRUE(has_idr);

  const auto info = parse_h264_sps(sps->bytes);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->width, probe->width);
  EXPECT_EQ(info->height, probe->height);
  EXPECT_EQ(info->level_idc, probe->level);
  // Checked first because at() throws on an unknown name; this way the failure prints the name
  // ffprobe gave.
  ASSERT_TRUE(kProfileByName.contains(probe->profile)) << probe->profile;
  EXPECT_EQ(info->profile_idc, kProfileByName.at(probe->profile));
  if (info->profile_idc == 66) {
    EXPECT_EQ((sps->bytes[2] & 0x40) != 0, probe->profile == "Constrained Baseline");  // constraint_set1_flag
  }

  const auto codec = codec_string_from_sps(sps->bytes);
  ASSERT_TRUE(codec);
  // The first seven characters are "avc1." and the profile, and those from index 9 on are the
  // level. The constraint flags at 7 and 8 are covered by the avcC comparison, which takes in all
  // six digits.
  EXPECT_EQ(codec->substr(0, 7), fmt::format("avc1.{:02x}", kProfileByName.at(probe->profile)));
  EXPECT_EQ(codec->substr(9), fmt::format("{:02x}", probe->level));
  if (s.remux) {
    const auto avcc = stream::testing::avcc_codec_bytes(file, dir.path() / "video.mp4");
    ASSERT_TRUE(avcc);
    EXPECT_EQ(codec, "avc1." + *avcc);
  }
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Libx264, RealH264Stream, ::testing::ValuesIn(kRealStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// x264 keeps its scaling lists in the PPS. Here the SPS of a real stream gets
// scaling lists spliced in; ffmpeg then still decodes the stream, and both it
// and the parser must find the same picture size.
struct SplicedLists {
  // `lists` is the number of list flags the SPS must carry, 12 for 4:4:4 and 8 otherwise; the test
  // asserts it against the chroma format it finds.
  const char* name;
  const char* size;
  const char* args;
  int lists;
};

class SpsScalingListsSplicedIn : public ::testing::TestWithParam<SplicedLists> {};

TEST_P(SpsScalingListsSplicedIn, StillAgreesWithFfprobe) {
  VELKRIN_SKIP_WITHOUT_TOOL("ffmpeg");
  VELKRIN_SKIP_WITHOUT_TOOL("ffprobe");
  const SplicedLists& s = GetParam();
  stream::testing::TempDir dir;
  const auto file = dir.path() / "plain.h264";
  ASSERT_TRUE(stream::testing::encode_test_pattern(file, s.size, s.args)) << "ffmpeg with libx264 is required";
  const auto data = stream::testing::read_all(file);
  ASSERT_TRUE(data);
  const auto units = split_annexb(*data, false);
  ASSERT_TRUE(units);
  const auto sps = first_sps(*units);
  ASSERT_TRUE(sps);

  // Copy the fields before seq_scaling_matrix_present_flag, then the lists,
  // then the rest of the original bits up to its stop bit.
  RbspReader r = unescape_rbsp(sps->bytes.subspan(1));
  BitWriter w;
  w.bits(r.read_bits(24).value(), 24);
  w.ue(r.read_ue().value());
  const std::uint32_t chroma = r.read_ue().value();
  w.ue(chroma);
  if (chroma == 3) w.bit(r.read_bit().value());
  // The two bit depths and the transform bypass flag. The next bit read is the scaling matrix
  // flag, which must be 0; it is dropped and a 1 written in its place.
  w.ue(r.read_ue().value()).ue(r.read_ue().value()).bit(r.read_bit().value());
  ASSERT_EQ(r.read_bit().value(), 0u) << "x264 put scaling lists in the SPS";
  ASSERT_EQ(static_cast<int>(chroma == 3 ? 12 : 8), s.lists);
  w.bit(true);
  // The four ways of coding a list take turns. Flat 16 goes 8, 16, 0 and stops after two deltas;
  // the alternating 4 and -3 rise by 1 per pair, reaching 40 after 64 entries, so they never end
  // early; a first delta of -8 gives 0 at once and selects the default list.
  for (int i = 0; i < s.lists; ++i) {
    const int size = i < 6 ? 16 : 64;
    switch (i % 4) {
      case 0: w.bit(true).se(8).se(-16); break;  // flat 16, ended early
      case 1: w.bit(false); break;               // fall back
      case 2:
        w.bit(true);
        for (int j = 0; j < size; ++j) w.se(j % 2 ? -3 : 4);
        break;
      default: w.bit(true).se(-8); break;  // the default list
    }
  }
  const Bytes& rest = r.bytes();
  // Walks back over the padding until `stop` is one past the last 1 bit, which is the stop bit.
  // The copy leaves that bit out, because the inserted lists change the alignment and trailing()
  // must write a new one.
  std::size_t stop = rest.size() * 8;
  while (stop > 0 && ((rest[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1) == 0) --stop;
  ASSERT_GT(stop, r.bit_position());
  for (std::size_t bit = r.bit_position(); bit + 1 < stop; ++bit) w.bit(r.read_bit().value());
  w.trailing();
  const Bytes new_sps = stream::testing::make_nal({sps->bytes[0]}, w.bytes());

  // The unit's view points into `data`, so the pointer difference is its offset. Everything before
  // it, start code included, and everything after it is kept byte for byte.
  const auto sps_at = static_cast<std::size_t>(sps->bytes.data() - data->data());
  Bytes spliced(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(sps_at));
  append(spliced, new_sps);
  append(spliced, ByteView(*data).subspan(sps_at + sps->bytes.size()));
  const auto spliced_file = dir.path() / "lists.h264";
  ASSERT_TRUE(stream::testing::write_all(spliced_file, spliced));

  const auto probe = stream::testing::ffprobe(spliced_file);
  ASSERT_TRUE(probe);
  const auto before = parse_h264_sps(sps->bytes);
  const auto after = parse_h264_sps(new_sps);
  ASSERT_TRUE(before && after) << (after ? "" : after.error().display());
  // Equality with the original shows that the lists shifted nothing; the ffprobe sizes then
  // confirm the result independently.
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(after->width, probe->width);
  EXPECT_EQ(after->height, probe->height);
}

INSTANTIATE_TEST_SUITE_P(Libx264, SpsScalingListsSplicedIn,
                         ::testing::Values(SplicedLists{"High", "322x242", "-pix_fmt yuv420p -c:v libx264", 8},
                                           SplicedLists{"High444", "321x241", "-pix_fmt yuv444p -c:v libx264", 12}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkrin::stream
