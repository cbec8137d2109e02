#pragma once
// The records of a stored ZIP archive (no compression, UTF-8 names, no
// ZIP64): a member's local header, its central-directory entry and the end
// record, little-endian as the format has them. Shared by the browse
// download stream and the problem report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace velkrin::host::zip {

struct MemberRecord {
  std::string_view name;  // UTF-8, "/" between folders
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint16_t time = 0;  // DOS time and date
  std::uint16_t date = 0;
};

// CRC-32 of the data, continued from crc (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t n);

void put_local_header(Bytes& out, const MemberRecord& m);
void put_central_entry(Bytes& out, const MemberRecord& m, std::uint32_t local_offset);
void put_end_record(Bytes& out, std::uint16_t members, std::uint32_t directory_size, std::uint32_t directory_offset);

}  // namespace velkrin::host::zip
