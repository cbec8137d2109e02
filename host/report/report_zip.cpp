#include "host/report/report_zip.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/text/civil_time.h"

namespace velkrin::host {

namespace {

constexpr std::uint16_t kVersionNeeded = 10;  // stored entries only
constexpr std::uint16_t kVersionMadeBy = 20;
constexpr std::uint16_t kUtf8Names = 0x0800;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t crc32_of(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed large entries in pieces.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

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
  return {
      .time = static_cast<std::uint16_t>((t.second / 2) | (t.minute << 5) | (t.hour << 11)),
      .date = static_cast<std::uint16_t>(t.day | (t.month << 5) | (static_cast<unsigned>(t.year - 1980) << 9)),
  };
}

std::string stored_zip(const std::vector<ZipEntry>& entries, const std::function<std::int64_t()>& now_ms) {
  std::string out;
  std::vector<Written> written;
  written.reserve(entries.size());
  for (const auto& e : entries) {
    Written w{.crc = crc32_of(e.bytes),
              .size = static_cast<std::uint32_t>(e.bytes.size()),
              .offset = static_cast<std::uint32_t>(out.size()),
              .when = dos_date_time(now_ms())};
    put32(out, 0x04034b50);
    put16(out, kVersionNeeded);
    put16(out, kUtf8Names);
    put16(out, 0);  // stored
    put16(out, w.when.time);
    put16(out, w.when.date);
    put32(out, w.crc);
    put32(out, w.size);
    put32(out, w.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.bytes;
    written.push_back(w);
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto& w = written[i];
    put32(out, 0x02014b50);
    put16(out, kVersionMadeBy);
    put16(out, kVersionNeeded);
    put16(out, kUtf8Names);
    put16(out, 0);
    put16(out, w.when.time);
    put16(out, w.when.date);
    put32(out, w.crc);
    put32(out, w.size);
    put32(out, w.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);  // extra
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, w.offset);
    out += e.name;
  }
  const auto directory_size = static_cast<std::uint32_t>(out.size() - directory_offset);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace velkrin::host
