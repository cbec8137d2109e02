#pragma once
// What the PC reads from an H.264 sequence parameter set: the visible picture
// size, profile and level, and the "avc1.PPCCLL" codec string the front end's
// decoder is configured with.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/wire/protocol_error.h"

namespace velkrin::stream {

struct H264SpsInfo {
  std::uint32_t width = 0;   // visible pixels, after cropping
  std::uint32_t height = 0;  // visible pixels, after cropping
  std::uint8_t profile_idc = 0;
  std::uint8_t level_idc = 0;
  bool operator==(const H264SpsInfo&) const = default;
};

// `value` when it is at most `max`, else 101 "sps: <name> out of range".
std::expected<std::uint32_t, wire::ProtocolError> check_sps_range(std::uint32_t value, std::uint32_t max,
                                                                 std::string_view name);

// Parses one SPS NAL unit, header byte included, emulation-prevention bytes in
// place. Reads up to the cropping offsets (the VUI is never read); every field
// that sizes a loop or the picture is range-checked. Errors are 101: "not an
// H.264 SPS", "rbsp: out of bits", "rbsp: ue too long", "sps: <field> out of
// range", "sps: cropping larger than the picture". Pure; any thread.
std::expected<H264SpsInfo, wire::ProtocolError> parse_h264_sps(ByteView nal);

// "avc1." and bytes 1..3 of the unit (profile, constraint flags, level) as
// lower-case hex; nothing when the unit has fewer than 4 bytes. The unit's
// type is not examined: callers pass the SPS they found.
std::optional<std::string> codec_string_from_sps(ByteView nal);

}  // namespace velkrin::stream
