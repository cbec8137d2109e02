#pragma once
// Cutting an H.264 or HEVC byte stream (start-code framed) into NAL units.
// The phone sends parameter sets and access units in this form; nothing here
// copies the bytes, so the units stay valid only while the caller's buffer does.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/wire/protocol_error.h"

namespace velkrin::stream {

struct NalUnit {
  // From the header byte to the last non-zero byte; emulation-prevention
  // bytes are still in place.
  ByteView bytes;
  // H.264: the low 5 bits of the first byte; HEVC: the 6-bit nal_unit_type.
  std::uint8_t type = 0;
};

inline constexpr std::uint8_t kH264NalSps = 7;
inline constexpr std::uint8_t kH264NalPps = 8;
inline constexpr std::uint8_t kHevcNalVps = 32;
inline constexpr std::uint8_t kHevcNalSps = 33;
inline constexpr std::uint8_t kHevcNalPps = 34;

// Splits `stream` at its 3- and 4-byte start codes. Leading zero bytes are
// allowed, anything else before the first start code is refused, trailing zero
// bytes of every unit are dropped, and every unit must hold a whole NAL header
// (1 byte for H.264, 2 for HEVC) with forbidden_zero_bit clear. Errors are 101
// ("no Annex B start code", "bytes before the first start code",
// "empty NAL unit", "forbidden_zero_bit set"); the first failing unit wins.
// The result has at most one entry per four input bytes. Pure; any thread.
std::expected<std::vector<NalUnit>, wire::ProtocolError> split_annexb(ByteView stream, bool hevc);

}  // namespace velkrin::stream
