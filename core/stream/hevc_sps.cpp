/*
 * Walks the SPS bit by bit up to the conformance window and returns the picture size with the
 * window taken off, plus the general profile and level. Each field must be consumed in order even
 * when its value is unused, since the next one has no other marker. VK_TRY passes a read or range
 * error straight to the caller.
 */
#include "core/stream/hevc_sps.h"

#include "core/stream/h264_sps.h"
#include "core/stream/rbsp_reader.h"
#include "core/stream/vk_try.h"

namespace velkrin::stream {

std::expected<HevcSpsInfo, wire::ProtocolError> parse_hevc_sps(ByteView nal) {
  // The type is the six bits above the lowest bit of the first byte: 0x42 >> 1 = 33.
  if (nal.size() < 4 || ((nal[0] >> 1) & 0x3F) != 33) return std::unexpected(wire::malformed_frame("not an HEVC SPS"));
  RbspReader r = unescape_rbsp(nal.subspan(2));

  VK_TRY(r.skip_bits(4));  // sps_video_parameter_set_id
  const std::uint32_t max_sub_layers_minus1 = VK_TRY(r.read_bits(3));
  VK_TRY(r.skip_bits(1));  // sps_temporal_id_nesting_flag

  // profile_tier_level
  VK_TRY(r.skip_bits(3));  // general_profile_space, general_tier_flag
  const std::uint32_t profile_idc = VK_TRY(r.read_bits(5));
  VK_TRY(r.skip_bits(80));  // compatibility flags, source and constraint flags
  const std::uint32_t level_idc = VK_TRY(r.read_bits(8));
  // The count has 3 bits, so at most 7 entries are used.
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = VK_TRY(r.read_bit()) != 0;
    level_present[i] = VK_TRY(r.read_bit()) != 0;
  }
  // The flag pairs are padded to eight: with 2 sub-layers, 4 bits are read and 12 skipped.
  if (max_sub_layers_minus1 > 0) VK_TRY(r.skip_bits(2 * (8 - max_sub_layers_minus1)));
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) VK_TRY(r.skip_bits(88));
    if (level_present[i]) VK_TRY(r.skip_bits(8));
  }

  VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 15, "sps id"));
  const std::uint32_t chroma_format_idc = VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 3, "chroma_format_idc"));
  if (chroma_format_idc == 3) VK_TRY(r.skip_bits(1));  // separate_colour_plane_flag
  const std::uint32_t width = VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 16888, "pic_width"));
  const std::uint32_t height = VK_TRY(check_sps_range(VK_TRY(r.read_ue()), 16888, "pic_height"));

  const auto info = [&](std::uint32_t w, std::uint32_t h) {
    return HevcSpsInfo{w, h, static_cast<std::uint8_t>(profile_idc), static_cast<std::uint8_t>(level_idc)};
  };
  if (!VK_TRY(r.read_bit())) return info(width, height);

  const std::uint64_t left = VK_TRY(r.read_ue());
  const std::uint64_t right = VK_TRY(r.read_ue());
  const std::uint64_t top = VK_TRY(r.read_ue());
  const std::uint64_t bottom = VK_TRY(r.read_ue());
  // Offsets count chroma samples: in 4:2:0 a bottom offset of 4 cuts 1088 rows to 1080.
  const std::uint64_t factor_x = (chroma_format_idc == 1 || chroma_format_idc == 2) ? 2 : 1;
  const std::uint64_t factor_y = chroma_format_idc == 1 ? 2 : 1;
  // 64-bit arithmetic stands in for saturation: nothing here can wrap.
  const std::uint64_t crop_x = factor_x * (left + right);
  const std::uint64_t crop_y = factor_y * (top + bottom);
  // Equality is refused too, so a window leaves at least one sample each way.
  if (crop_x >= width || crop_y >= height) {
    return std::unexpected(wire::malformed_frame("sps: conformance window larger than the picture"));
  }
  return info(width - static_cast<std::uint32_t>(crop_x), height - static_cast<std::uint32_t>(crop_y));
}

}  // namespace velkrin::stream
