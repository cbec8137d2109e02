/*
 * Builds the archive in one growing buffer: each entry's header and bytes, then a directory, then
 * an end record. The first pass notes checksum, size, offset and time per entry; the second reads
 * them back by the same index. Offsets are the buffer's length at that moment, so the order of
 * appends matters.
 */
#include "host/report/report_zip.h"

#include <chrono>

#include "core/text/civil_time.h"
#include "host/zip/zip_records.h"

namespace velkrin::host {

namespace {

struct Written {
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  DosDateTime when;
};

}  // namespace

DosDateTime dos_date_time(std::int64_t utc_ms) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(utc_ms));
  const auto t = text::utc_civil(std::chrono::sys_seconds(seconds));
  if (t.year < 1980 || t.year > 2107) return {};
  // 12:34:57 gives 28 | 34 << 5 | 12 << 11 = 25692; halving drops the odd second.
  return {
      .time = static_cast<std::uint16_t>((t.second / 2) | (t.minute << 5) | (t.hour << 11)),
      .date = static_cast<std::uint16_t>(t.day | (t.month << 5) | (static_cast<unsigned>(t.year - 1980) << 9)),
  };
}

std::string stored_zip(const std::vector<ZipEntry>& entries, const std::function<std::int64_t()>& now_ms) {
  Bytes archive;
  std::vector<Written> written;
  written.reserve(entries.size());
  for (const auto& e : entries) {
    const auto when = dos_date_time(now_ms());
    // The offset is taken before the header is appended, so it points at that header.
    Written w{.crc = zip::crc32_update(0, reinterpret_cast<const std::uint8_t*>(e.bytes.data()), e.bytes.size()),
              .size = static_cast<std::uint32_t>(e.bytes.size()),
              .offset = static_cast<std::uint32_t>(archive.size()),
              .when = when};
    zip::put_local_header(archive, {e.name, w.crc, w.size, when.time, when.date});
    archive.insert(archive.end(), e.bytes.begin(), e.bytes.end());
    written.push_back(w);
  }
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& w = written[i];
    zip::put_central_entry(archive, {entries[i].name, w.crc, w.size, w.when.time, w.when.date}, w.offset);
  }
  // Measured before the end record is appended, which would otherwise be counted in.
  const auto directory_size = static_cast<std::uint32_t>(archive.size() - directory_offset);
  zip::put_end_record(archive, static_cast<std::uint16_t>(entries.size()), directory_size, directory_offset);
  return std::string(archive.begin(), archive.end());
}

}  // namespace velkrin::host
