#pragma once
// The picture size of an HEVC stream, read from its sequence parameter set
// with the same RBSP reader as H.264. Only the fields up to the conformance
// window are read.
#include <cstdint>
#include <expected>

#include "core/bytes.h"
#include "core/wire/protocol_error.h"

namespace velkrin::stream {

struct HevcSpsInfo {
  std::uint32_t width = 0;   // luma samples, after the conformance window
  std::uint32_t height = 0;  // luma samples, after the conformance window
  std::uint8_t profile_idc = 0;  // general_profile_idc (5 bits)
  std::uint8_t level_idc = 0;    // general_level_idc (30 x level)
  bool operator==(const HevcSpsInfo&) const = default;
};

// Parses one SPS NAL unit (type 33), its 2-byte header included and
// emulation-prevention bytes in place. Errors are 101: "not an HEVC SPS",
// "rbsp: out of bits", "rbsp: ue too long", "sps: <field> out of range" (sps id,
// chroma_format_idc, pic_width, pic_height), "sps: conformance window larger
// than the picture". Pure; any thread.
std::expected<HevcSpsInfo, wire::ProtocolError> parse_hevc_sps(ByteView nal);

}  // namespace velkrin::stream
