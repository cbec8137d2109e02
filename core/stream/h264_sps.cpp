/*
 * Reads an H.264 sequence parameter set for the cropped picture size, the profile and the level.
 * Fields have no fixed positions: each starts at the bit where the one before ended, so
 * parse_h264_sps must walk in syntax order past even those it has no use for.
 * codec_string_from_sps works apart from that walk and takes its three bytes straight from the NAL
 * unit.
 */
#include "core/stream/h264_sps.h"

#include <fmt/format.h>

#include "core/stream/rbsp_reader.h"
#include "core/stream/vk_try.h"

namespace velkrin::stream {
namespace {

using Err = wire::ProtocolError;

// The listed profiles carry extra chroma, bit depth and scaling fields after the sps id. A wrong
// answer here would make the later fields be read from the wrong bit.
bool has_chroma_syntax(std::uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Walks one scaling list only to move past it; the values are not kept.
std::expected<void, Err> skip_scaling_list(RbspReader& r, int size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const std::int32_t delta = VK_TRY(r.read_se());
      // The remainder keeps its sign in C++, so 256 is added to bring next into 0 to 255: last 8
      // and delta -20 give -12, then 244.
      next = ((last + delta) % 256 + 256) % 256;
    }
    // Once next is zero, no more bits are read for this list, though the loop runs on to size.
    if (next != 0) last = next;
  }
  return {};
}

}  // namespace

std::expected<std::uint32_t, Err> check_sps_range(std::uint32_t value, std::uint32_t max, std::string_view name) {
  if (value > max) return std::unexpected(wire::malformed_frame(fmt::format("sps: {} out of range", name)));
  return value;
}

std::expected<H264SpsInfo, Err> parse_h264_sps(ByteView nal) {
  // Four bytes cover the header, profile, constraint flags and level. The mask keeps only the
  // type, so header bytes 0x67 and 0x27 both pass.
  if (nal.size() < 4 || (nal[0] & 0x1F) != 7) return std::unexpected(wire::malformed_frame("not an H.264 SPS"));
  RbspReader r = unescape_rbsp(nal.subspan(1));

  const std::uint32_t profile_idc = VK_TRY(r.read_bits(8));
  VK_TRY(r.skip_bits(8));  // constraint_set flags and reserved bits
  const std::uint32_t level_idc = VK_TRY(r.read_bits(8));
  VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 31, "sps id"));

  std::uint32_t chroma_format_idc = 1;
  if (has_chroma_syntax(profile_idc)) {
    chroma_format_idc = VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 3, "chroma_format_idc"));
    if (chroma_format_idc == 3) VK_TRY(r.skip_bits(1));  // separate_colour_plane_flag
    VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 6, "bit_depth_luma"));
    VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 6, "bit_depth_chroma"));
    VK_TRY(r.skip_bits(1));  // qpprime_y_zero_transform_bypass_flag
    if (VK_TRY(r.read_bit())) {
      // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64; 4:4:4 has six of those
      // instead of two.
      const int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (VK_TRY(r.read_bit())) VK_TRY(skip_scaling_list(r, i < 6 ? 16 : 64));
      }
    }
  }

  VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 12, "log2_max_frame_num"));
  const std::uint32_t poc_type = VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 2, "pic_order_cnt_type"));
  if (poc_type == 0) {
    VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 12, "log2_max_poc_lsb"));
  } else if (poc_type == 1) {
    VK_TRY(r.skip_bits(1));  // delta_pic_order_always_zero_flag
    VK_TRY(r.read_se());     // offset_for_non_ref_pic
    VK_TRY(r.read_se());     // offset_for_top_to_bottom_field
    const std::uint32_t cycle = VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 255, "num_ref_frames_in_poc_cycle"));
    for (std::uint32_t i = 0; i < cycle; ++i) VK_TRY(r.read_se());
  }

  VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 32, "max_num_ref_frames"));
  VK_TRY(r.skip_bits(1));  // gaps_in_frame_num_value_allowed_flag
  const std::uint32_t width_mbs = VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 1023, "pic_width_in_mbs")) + 1;
  const std::uint32_t height_units = VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 1023, "pic_height_in_map_units")) + 1;
  const std::uint32_t frame_mbs_only = VK_TRY(r.read_bit());
  if (!frame_mbs_only) VK_TRY(r.skip_bits(1));  // mb_adaptive_frame_field_flag
  VK_TRY(r.skip_bits(1));                       // direct_8x8_inference_flag
  const std::uint32_t cropping = VK_TRY(r.read_bit());

  // At most 16384 x 32768: no overflow in 32 bits.
  const std::uint32_t field_factor = 2 - frame_mbs_only;
  const std::uint32_t width = width_mbs * 16;
  // Without frame_mbs_only, map units count lines of one field: 34 units give 34 * 16 * 2 = 1088
  // lines, as 68 units do with it set.
  const std::uint32_t height = height_units * 16 * field_factor;
  const auto info = [&](std::uint32_t w, std::uint32_t h) {
    return H264SpsInfo{w, h, static_cast<std::uint8_t>(profile_idc), static_cast<std::uint8_t>(level_idc)};
  };
  if (!cropping) return info(width, height);

  const std::uint64_t left = VK_TRY(r.read_ue());
  const std::uint64_t right = VK_TRY(r.read_ue());
  const std::uint64_t top = VK_TRY(r.read_ue());
  const std::uint64_t bottom = VK_TRY(r.read_ue());
  std::uint64_t unit_x = 1;
  std::uint64_t unit_y = field_factor;
  // Crop offsets count chroma samples: a 1920x1088 progressive 4:2:0 picture with bottom 4 loses 4
  // * 2 = 8 lines and comes out 1080 high. Formats 0 and 3 keep the units set above.
  if (chroma_format_idc == 1) {
    unit_x = 2;
    unit_y = 2 * field_factor;
  } else if (chroma_format_idc == 2) {
    unit_x = 2;
  }
  // Offsets are up to 2^32 - 2 each; in 64 bits neither sum nor product wraps.
  const std::uint64_t crop_y = (top + bottom) * unit_y;
  const std::uint64_t crop_x = (left + right) * unit_x;
  // Equality is refused too, so at least one pixel is left each way and neither the casts nor the
  // subtractions below can wrap.
  if (crop_y >= height || crop_x >= width)
    return std::unexpected(wire::malformed_frame("sps: cropping larger than the picture"));
  return info(width - static_cast<std::uint32_t>(crop_x), height - static_cast<std::uint32_t>(crop_y));
}

// The bytes 67 64 00 28 give "avc1.640028". The NAL type is not tested here, so the caller must
// pass an SPS.
std::optional<std::string> codec_string_from_sps(ByteView nal) {
  if (nal.size() < 4) return std::nullopt;
  return fmt::format("avc1.{:02x}{:02x}{:02x}", nal[1], nal[2], nal[3]);
}

}  // namespace velkrin::stream
