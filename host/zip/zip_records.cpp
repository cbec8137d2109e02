/*
 * Appends ZIP records field by field and computes the CRC they carry. A caller needs a member's
 * CRC and size before its local header, since the header holds both and no flag announces a
 * descriptor after the data. It also has to keep the offset where each local header began for the
 * member's central entry, and finish with the end record, which gives the directory's size and
 * offset.
 */
#include "host/zip/zip_records.h"

#include <zlib.h>

#include <algorithm>

namespace velkrin::host::zip {

namespace {

constexpr std::uint16_t kVersionNeeded = 10;  // stored members only
constexpr std::uint16_t kVersionMadeBy = 20;
constexpr std::uint16_t kUtf8Names = 0x0800;

// Writes the low 16 bits, low byte first: 0x0800 becomes 00 08. Higher bits are dropped, so a name
// must stay within 65535 bytes.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_name(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
  // zlib takes lengths as uInt: large runs go in pieces.
  while (n > 0) {
    // A run of 3 GiB takes three steps of 1 GiB; with n at 0 the loop is skipped and crc comes
    // back unchanged.
    const auto step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, data, step));
    data += step;
    n -= step;
  }
  return crc;
}

void put_local_header(Bytes& out, const MemberRecord& m) {
  put32(out, 0x04034b50);
  put16(out, kVersionNeeded);
  put16(out, kUtf8Names);
  put16(out, 0);  // stored
  put16(out, m.time);
  put16(out, m.date);
  put32(out, m.crc);
  // Stored data has the same compressed and uncompressed size, so the value goes in twice.
  put32(out, m.size);
  put32(out, m.size);
  put16(out, static_cast<std::uint32_t>(m.name.size()));
  put16(out, 0);  // extra
  put_name(out, m.name);
}

void put_central_entry(Bytes& out, const MemberRecord& m, std::uint32_t local_offset) {
  put32(out, 0x02014b50);
  put16(out, kVersionMadeBy);
  put16(out, kVersionNeeded);
  put16(out, kUtf8Names);
  put16(out, 0);  // stored
  put16(out, m.time);
  put16(out, m.date);
  put32(out, m.crc);
  put32(out, m.size);
  put32(out, m.size);
  put16(out, static_cast<std::uint32_t>(m.name.size()));
  put16(out, 0);  // extra
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, 0);  // external attributes
  put32(out, local_offset);
  put_name(out, m.name);
}

void put_end_record(Bytes& out, std::uint16_t members, std::uint32_t directory_size, std::uint32_t directory_offset) {
  put32(out, 0x06054b50);
  put16(out, 0);  // this disk
  put16(out, 0);  // the directory's disk
  // Members on this disk, then in total: equal in a one-part archive.
  put16(out, members);
  put16(out, members);
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);  // comment
}

}  // namespace velkrin::host::zip
