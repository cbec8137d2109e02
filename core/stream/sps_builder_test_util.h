#pragma once
// Test-only: H.264 and HEVC sequence parameter sets built field by field with
// BitWriter. Every field is written as given, so tests can also build values
// that no encoder would write.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/stream/bit_writer_test_util.h"
#include "core/wire/protocol_error.h"

namespace velkrin::stream::testing {

struct H264SpsFields {
  std::uint8_t profile_idc = 100;
  std::uint8_t constraint_flags = 0;
  std::uint8_t level_idc = 31;
  std::uint64_t sps_id = 0;
  // Written only for the profiles that carry them.
  std::uint64_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  std::uint64_t bit_depth_luma_minus8 = 0;
  std::uint64_t bit_depth_chroma_minus8 = 0;
  // Empty: seq_scaling_matrix_present_flag 0. Otherwise one entry per list:
  // nullopt writes a clear present flag, a vector writes the flag and exactly
  // these delta_scale values.
  std::vector<std::optional<std::vector<std::int64_t>>> scaling_lists;
  std::uint64_t log2_max_frame_num_minus4 = 0;
  std::uint64_t pic_order_cnt_type = 0;
  std::uint64_t log2_max_poc_lsb_minus4 = 2;
  std::vector<std::int64_t> poc_cycle;  // type 1 only
  std::uint64_t max_num_ref_frames = 1;
  std::uint64_t width_mbs_minus1 = 19;
  std::uint64_t height_map_units_minus1 = 14;
  bool frame_mbs_only = true;
  // left, right, top, bottom
  std::optional<std::array<std::uint64_t, 4>> crop;
};

inline bool h264_has_chroma_syntax(std::uint8_t p) {
  for (const int q : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135})
    if (p == q) return true;
  return false;
}

// The RBSP up to and including frame cropping (no VUI, no trailing bits).
inline BitWriter h264_sps_rbsp(const H264SpsFields& f) {
  BitWriter w;
  w.bits(f.profile_idc, 8).bits(f.constraint_flags, 8).bits(f.level_idc, 8).ue(f.sps_id);
  if (h264_has_chroma_syntax(f.profile_idc)) {
    w.ue(f.chroma_format_idc);
    if (f.chroma_format_idc == 3) w.bit(f.separate_colour_plane);
    w.ue(f.bit_depth_luma_minus8).ue(f.bit_depth_chroma_minus8).bit(false);
    w.bit(!f.scaling_lists.empty());
    for (const auto& list : f.scaling_lists) {
      w.bit(list.has_value());
      if (list)
        for (const auto d : *list) w.se(d);
    }
  }
  w.ue(f.log2_max_frame_num_minus4).ue(f.pic_order_cnt_type);
  if (f.pic_order_cnt_type == 0) w.ue(f.log2_max_poc_lsb_minus4);
  if (f.pic_order_cnt_type == 1) {
    w.bit(false).se(-3).se(5).ue(f.poc_cycle.size());
    for (const auto v : f.poc_cycle) w.se(v);
  }
  w.ue(f.max_num_ref_frames).bit(false).ue(f.width_mbs_minus1).ue(f.height_map_units_minus1);
  w.bit(f.frame_mbs_only);
  if (!f.frame_mbs_only) w.bit(true);  // mb_adaptive_frame_field_flag
  w.bit(true);                          // direct_8x8_inference_flag
  w.bit(f.crop.has_value());
  if (f.crop)
    for (const auto v : *f.crop) w.ue(v);
  return w;
}

// A whole SPS NAL unit: header 0x67, fields, vui_parameters_present_flag 0,
// trailing bits, emulation prevention.
inline Bytes h264_sps(const H264SpsFields& f) {
  BitWriter w = h264_sps_rbsp(f);
  w.bit(false).trailing();
  return make_nal({0x67}, w.bytes());
}

struct HevcSubLayer {
  bool profile_present = false;
  bool level_present = false;
};

struct HevcSpsFields {
  std::uint8_t vps_id = 0;
  std::uint8_t max_sub_layers_minus1 = 0;
  std::uint8_t profile_idc = 1;
  std::uint32_t compatibility_flags = 0x60000000;
  std::uint8_t level_idc = 93;
  // One entry per sub-layer below the highest; size = max_sub_layers_minus1.
  std::vector<HevcSubLayer> sub_layers;
  std::uint64_t sps_id = 0;
  std::uint64_t chroma_format_idc = 1;
  std::uint64_t pic_width = 1280;
  std::uint64_t pic_height = 720;
  // left, right, top, bottom
  std::optional<std::array<std::uint64_t, 4>> window;
};

// A whole SPS NAL unit (header 42 01), with a few fields after the window so
// that a reader stopping early still sees a plausible unit.
inline Bytes hevc_sps(const HevcSpsFields& f) {
  BitWriter w;
  w.bits(f.vps_id, 4).bits(f.max_sub_layers_minus1, 3).bit(true);
  w.bits(0, 2).bit(false).bits(f.profile_idc, 5).bits(f.compatibility_flags, 32);
  w.bits(0b1001, 4).bits(0, 43).bit(false);  // source flags, constraint bits
  w.bits(f.level_idc, 8);
  for (const auto& s : f.sub_layers) w.bit(s.profile_present).bit(s.level_present);
  if (f.max_sub_layers_minus1 > 0)
    for (int i = f.max_sub_layers_minus1; i < 8; ++i) w.bits(0, 2);
  // Sub-layer profile and level bits: a recognisable, non-zero filler.
  for (const auto& s : f.sub_layers) {
    if (s.profile_present) w.bits(0x2A, 8).bits(0xFFFFFFFF, 32).bits(0xFFFFFFFFFFFF, 48);
    if (s.level_present) w.bits(0x5D, 8);
  }
  w.ue(f.sps_id).ue(f.chroma_format_idc);
  if (f.chroma_format_idc == 3) w.bit(false);
  w.ue(f.pic_width).ue(f.pic_height).bit(f.window.has_value());
  if (f.window)
    for (const auto v : *f.window) w.ue(v);
  w.ue(0).ue(0).ue(4);  // bit depths, log2_max_pic_order_cnt_lsb_minus4
  w.trailing();
  return make_nal({0x42, 0x01}, w.bytes());
}

// A field the parser checks against an upper limit.
template <typename Fields>
struct LimitedField {
  const char* name;
  std::uint64_t limit;
  void (*set)(Fields&, std::uint64_t);
  bool huge_too = true;  // also the largest Exp-Golomb value (not where it sizes what follows)
};

inline constexpr std::uint64_t kMaxUe = 0xFFFFFFFEull;

// Each field passes at its limit and fails one above it, and at kMaxUe, with
// "sps: <name> out of range".
template <typename Fields, typename Build, typename Parse>
void expect_limits_checked(std::span<const LimitedField<Fields>> fields, Build build, Parse parse) {
  for (const auto& field : fields) {
    Fields at;
    field.set(at, field.limit);
    EXPECT_TRUE(parse(build(at))) << field.name;
    for (const std::uint64_t v : {field.limit + 1, kMaxUe}) {
      if (v == kMaxUe && !field.huge_too) continue;
      Fields over;
      field.set(over, v);
      const auto got = parse(build(over));
      ASSERT_FALSE(got) << field.name << " " << v;
      EXPECT_EQ(got.error(), wire::error_new(101, std::string("sps: ") + field.name + " out of range")) << field.name;
    }
  }
}

}  // namespace velkrin::stream::testing
