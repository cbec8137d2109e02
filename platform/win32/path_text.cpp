// Windows names are UTF-16 code units that need not pair up. Converted by
// hand, not by the system, so that an unpaired surrogate keeps its own
// three-byte form both ways (the system would turn it into U+FFFD and the
// name would be lost).
#include "platform/path_text.h"

#include <cstdint>

#include "platform/utf8_append.h"

namespace velkrin::platform {

namespace {

void put_utf16(std::wstring& out, std::uint32_t c) {
  if (c < 0x10000) {
    out += static_cast<wchar_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<wchar_t>(0xD800 | (c >> 10));
    out += static_cast<wchar_t>(0xDC00 | (c & 0x3FF));
  }
}

bool is_lead(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_trail(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string path_utf8(const std::filesystem::path& path) {
  const std::wstring& units = path.native();
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto u = static_cast<std::uint32_t>(static_cast<std::uint16_t>(units[i]));
    if (is_lead(u) && i + 1 < units.size()) {
      const auto next = static_cast<std::uint32_t>(static_cast<std::uint16_t>(units[i + 1]));
      if (is_trail(next)) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u);  // an unpaired surrogate too, in its three-byte form
  }
  return out;
}

// Each broken sequence reads as U+FFFD; a surrogate's three-byte form reads
// as that code unit, so a name path_utf8 gave comes back whole.
std::filesystem::path path_from_utf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    std::size_t n = 0;
    std::uint32_t c = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out += static_cast<wchar_t>(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, c = b & 0x07, min = 0x10000;
    } else {
      out += L'\xFFFD';
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= n && i + k < text.size(); ++k) {
      const auto cont = static_cast<std::uint8_t>(text[i + k]);
      if ((cont & 0xC0) != 0x80) break;
      c = (c << 6) | (cont & 0x3F);
    }
    if (k <= n || c < min || c > 0x10FFFF) {
      out += L'\xFFFD';
      i += k;
      continue;
    }
    put_utf16(out, c);
    i += k;
  }
  return std::filesystem::path(std::move(out));
}

}  // namespace velkrin::platform
