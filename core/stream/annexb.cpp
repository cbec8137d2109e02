/*
 * Cuts a start-code framed byte stream into NAL units in one forward pass. The search reports both
 * where a start code begins and where its payload starts; the loop takes the bytes from one
 * payload to the next begin as a unit, then goes on from there. An error in one unit ends the call
 * and discards the units found before it.
 */
#include "core/stream/annexb.h"

#include <cstring>

namespace velkrin::stream {
namespace {

struct StartCode {
  std::size_t begin;    // first byte of the start code (its extra zero, if any)
  std::size_t payload;  // first byte after 00 00 01
};

// Finds the next 00 00 01 at or after `from`. Occurrences never overlap, so a
// search for the 01 byte visits exactly the positions a byte-by-byte scan would.
std::optional<StartCode> next_start_code(ByteView s, std::size_t from) {
  // A 01 byte ends a start code only with two bytes before it, so the search begins there and s[j
  // - 2] stays at or after from.
  std::size_t j = from + 2;
  while (j < s.size()) {
    const void* hit = std::memchr(s.data() + j, 0x01, s.size() - j);
    if (hit == nullptr) return std::nullopt;
    j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - s.data());
    if (s[j - 1] == 0 && s[j - 2] == 0) {
      const std::size_t i = j - 2;
      // For 00 00 00 01 at offset 4, the 01 is at 7, i is 5 and begin is 4.
      const std::size_t begin = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      return StartCode{begin, j + 1};
    }
    ++j;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<NalUnit>, wire::ProtocolError> split_annexb(ByteView stream, bool hevc) {
  if (stream.size() < 3) return std::unexpected(wire::malformed_frame("no Annex B start code"));
  auto first = next_start_code(stream, 0);
  if (!first) return std::unexpected(wire::malformed_frame("no Annex B start code"));
  for (std::size_t k = 0; k < first->begin; ++k) {
    if (stream[k] != 0) return std::unexpected(wire::malformed_frame("bytes before the first start code"));
  }

  const std::size_t header_len = hevc ? 2 : 1;
  std::vector<NalUnit> units;
  StartCode cur = *first;
  while (true) {
    const auto next = next_start_code(stream, cur.payload);
    std::size_t end = next ? next->begin : stream.size();
    while (end > cur.payload && stream[end - 1] == 0) --end;
    const std::size_t len = end - cur.payload;
    // Tested before head is read, since a start code at the very end leaves cur.payload equal to
    // stream.size().
    if (len < header_len) return std::unexpected(wire::malformed_frame("empty NAL unit"));
    const std::uint8_t head = stream[cur.payload];
    if (head & 0x80) return std::unexpected(wire::malformed_frame("forbidden_zero_bit set"));
    const std::uint8_t type = hevc ? static_cast<std::uint8_t>((head >> 1) & 0x3F) : static_cast<std::uint8_t>(head & 0x1F);
    units.push_back(NalUnit{stream.subspan(cur.payload, len), type});
    if (!next) break;
    cur = *next;
  }
  return units;
}

}  // namespace velkrin::stream
