#pragma once
// The problem report's archive: a plain ZIP file of stored (uncompressed)
// entries with UTF-8 names, built whole in memory. Any thread; cannot fail.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velkrin::host {

struct ZipEntry {
  std::string name;   // UTF-8, "/" between folders
  std::string bytes;  // stored as they are
};

struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0x0021;  // 1980-01-01
  bool operator==(const DosDateTime&) const = default;
};

// The MS-DOS date and time fields of a UTC instant (ms since 1970): two-second
// steps; outside 1980..2107 the format has no place for it, so 1980-01-01
// 00:00 stands in.
DosDateTime dos_date_time(std::int64_t utc_ms);

// The archive of entries, in order. now_ms gives the current UTC time in ms
// since 1970 and is asked once per entry, as the entry is written.
std::string stored_zip(const std::vector<ZipEntry>& entries, const std::function<std::int64_t()>& now_ms);

}  // namespace velkrin::host
